// The alliance card: the colour and the station, as the control table holds
// them and as the robot uses them.

import { $, setPressed } from '../dom.js';
import { Keys, RobotKeys, controlWrite, rangeOf } from '../entries.js';
import { formatExact, stationLabel, stationOfId } from '../format.js';

export function allianceCard({ table, online, sendQuietly }) {
  const red = $('alliance-red');
  const blue = $('alliance-blue');
  const { min, max } = rangeOf(Keys.station);
  const stations = Array.from({ length: max - min + 1 }, (_, i) => min + i)
    .map((station) => ({ station, button: $(`station-${station}`) }));
  const state = $('alliance-state');
  const robot = $('alliance-robot');

  red.addEventListener('click', () => sendQuietly([controlWrite(Keys.red, true)]));
  blue.addEventListener('click', () => sendQuietly([controlWrite(Keys.red, false)]));
  for (const { station, button } of stations) {
    button.addEventListener('click', () => sendQuietly([controlWrite(Keys.station, station)]));
  }

  return {
    render() {
      const on = online();
      // The station pressed is the one the robot holds, as its own view says:
      // the control table may hold a value between two stations, and only the
      // plug-in knows how it takes that.
      const isRed = table.boolean(Keys.red);
      const station = table.double(Keys.station);
      const robotId = table.double(RobotKeys.allianceStationId);
      const robotStation = stationOfId(robotId);
      setPressed(red, isRed === true, on);
      setPressed(blue, isRed === false, on);
      for (const s of stations) setPressed(s.button, (robotStation ?? station) === s.station, on);
      const colour = isRed === undefined ? '' : isRed ? 'Red' : 'Blue';
      state.textContent = `${colour} ${formatExact(station)}`.trim();
      const differs = robotStation !== undefined && station !== undefined && robotStation !== station;
      robot.hidden = !differs;
      robot.textContent = differs ? `, robot uses ${stationLabel(robotId)}` : '';
    },
  };
}
