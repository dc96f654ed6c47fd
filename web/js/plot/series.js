// What a plot can show: a number entry, or one element of a number array, by its key.

// A series is "key" or "key[index]"; its id is also its label.
export function seriesId(key, index) {
  return index === null || index === undefined ? key : `${key}[${index}]`;
}

// The number a series reads from an entry's value, or undefined when the
// entry holds no number there (another kind, or an array too short).
export function seriesValue(kind, value, index) {
  if (index === null || index === undefined) return kind === 'double' && typeof value === 'number' ? value : undefined;
  if (kind !== 'double[]' || !Array.isArray(value) || index >= value.length) return undefined;
  const element = value[index];
  return typeof element === 'number' ? element : undefined;
}

// Whether an entry of this kind can be plotted: as it is, or by element.
export const plottable = (kind) => kind === 'double' || kind === 'double[]';
