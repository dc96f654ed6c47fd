// Binds the page to the table: every card shows the mirrored value and writes through the connection.
//
// Nothing here remembers what was clicked: a click only sends a write, and
// the page changes when the server's value comes back. While disconnected
// every control is disabled and no value is shown as current.

import { Connection, ConnectionState, serverUrlFor } from './connection.js';
import { Table } from './table.js';
import { Keys, controlWrite } from './entries.js';
import { $ } from './dom.js';
import { Notice } from './notice.js';
import { CorrectionSlots } from './correction-slots.js';
import { writer } from './writes.js';
import { takeToken } from './token.js';
import { startConsoleKeys } from './console-keys.js';
import { startJoysticks } from './joysticks.js';
import { indicatorCard } from './cards/indicator.js';
import { tokenPrompt } from './cards/token-prompt.js';
import { enableCard } from './cards/enable.js';
import { modeCard } from './cards/mode.js';
import { allianceCard } from './cards/alliance.js';
import { estopCard } from './cards/estop.js';
import { rateCard } from './cards/rate.js';
import { robotCard } from './cards/robot.js';
import { matchCard } from './cards/match.js';
import { bannerCard } from './cards/banner.js';
import { helpToggle } from './cards/help.js';
import { fieldCard } from './cards/field.js';
import { plotsCard } from './cards/plots.js';
import { treeCard } from './cards/tree.js';
import { touchesConsole } from './console-prefixes.js';

const table = new Table();
const connection = new Connection({
  url: serverUrlFor(window.location),
  token: takeToken(),
  name: 'drivora-web',
  console: true,
  probeMs: 1000, // the header's round trip stays fresh while updates flow
});
const online = () => connection.state === ConnectionState.CONNECTED && table.loaded;

const notice = new Notice($('notice'));
const corrections = new CorrectionSlots({ table, notice });
const { send, sendQuietly, sendInput } = writer({ connection, corrections, notice });
const page = { table, connection, online, send, sendQuietly, corrections };

// Neither touches a running practice match: the host ends it as soon as it
// sees the robot disabled or stopped, and says why in its result.
const disable = () => sendQuietly([controlWrite(Keys.enabled, false)]);
const emergencyStop = () => sendQuietly([controlWrite(Keys.estop, true)]);

const indicator = indicatorCard(page);
const token = tokenPrompt(page);
const banner = bannerCard(page, { hadToken: () => token.hadToken });
const estop = estopCard(page, { emergencyStop });
const joysticks = startJoysticks({
  table,
  online,
  send: sendInput,
  pads: $('pads'),
  robotList: $('robot-joysticks'),
  empty: $('pads-empty'),
});
const plots = plotsCard(page);
// Rendered in this order: the indicator enables the controls that the cards
// after it may disable again.
const cards = [
  indicator, token, modeCard(page), enableCard(page, { disable }), estop, allianceCard(page), rateCard(page),
  robotCard(page), joysticks, matchCard(page), banner, fieldCard(page), plots, treeCard(page, { plots }),
];
startConsoleKeys({ disable, emergencyStop, tokenForm: token.form, confirmClear: estop.confirmClear });
helpToggle();

function render() {
  for (const card of cards) card.render();
}

connection.addEventListener('snapshot', (event) => table.replace(event.detail.entries));
connection.addEventListener('update', (event) => table.apply(event.detail.entries));
connection.addEventListener('servererror', (event) => {
  const err = event.detail;
  // A refused token is answered by the token prompt; errors of our own
  // writes are reported where the write was sent.
  if (err.code !== 'unauthorized' && err.id === undefined) notice.show(`Server error: ${err.message || err.code}.`);
});
connection.addEventListener('state', (event) => {
  const { state, hadToken } = event.detail;
  if (state !== ConnectionState.CONNECTED) {
    table.invalidate();
    corrections.clearAll();
  } else {
    joysticks.resend();
  }
  if (state === ConnectionState.UNAUTHORIZED) token.refused(hadToken);
  render();
});
connection.addEventListener('link', () => indicator.renderLink());
table.addEventListener('change', (event) => {
  corrections.expire(event.detail.keys);
  // Telemetry alone leaves the console's cards as they are (console-prefixes.js).
  if (event.detail.snapshot || touchesConsole(event.detail.keys)) render();
});

// The retry countdown in the indicator and the banner.
setInterval(() => {
  if (connection.state === ConnectionState.DISCONNECTED) {
    indicator.render();
    token.render();
    banner.render();
  }
}, 250);
// The wait of a ping not answered yet counts in the figure as it grows.
setInterval(() => indicator.renderLink(), 100);

render();
connection.start();
