// Where the console's cards read: the simulator's entries and the host's view, nothing else.
//
// Everything else in the table is telemetry (a robot program's, a client's),
// which may change many times a second; the field, plot and table cards draw
// it themselves, so a change of it alone does not render the console's cards.
// tests/web/views_model.test.mjs checks every key the console reads is here.

export const CONSOLE_PREFIXES = Object.freeze(['/sim/', '/ostrel/']);

export function readByConsole(key) {
  return CONSOLE_PREFIXES.some((prefix) => key.startsWith(prefix));
}

// Whether a change of these keys may alter what the console's cards show.
export function touchesConsole(keys) {
  for (const key of keys) if (readByConsole(key)) return true;
  return false;
}
