// The "what the robot sees" card: the robot's own view, as the host publishes it.

import { $ } from '../dom.js';
import { MATCH_TIME_UNIT_MS, RobotKeys } from '../entries.js';
import { formatClock, robotModeLabel, stationLabel, yesNo } from '../format.js';

function setFlag(element, value, yes, no) {
  element.textContent = value === undefined ? yesNo(value) : value ? yes : no;
  element.dataset.value = String(value);
}

export function robotCard({ table, online }) {
  const stale = $('robot-stale');
  const mode = $('robot-mode');
  const enabled = $('robot-enabled');
  const estop = $('robot-estop');
  const station = $('robot-station');
  const matchTime = $('robot-match-time');
  const fms = $('robot-fms');
  const ds = $('robot-ds');

  return {
    render() {
      stale.hidden = online() || !table.keys().length;
      mode.textContent = robotModeLabel(table.boolean(RobotKeys.autonomous), table.boolean(RobotKeys.test));
      setFlag(enabled, table.boolean(RobotKeys.enabled), 'Enabled', 'Disabled');
      setFlag(estop, table.boolean(RobotKeys.estop), 'Engaged', 'Not engaged');
      const id = table.double(RobotKeys.allianceStationId);
      station.textContent = stationLabel(id);
      station.dataset.value = String(id);
      const time = table.double(RobotKeys.matchTime);
      matchTime.textContent = formatClock(typeof time === 'number' ? time * MATCH_TIME_UNIT_MS : time);
      setFlag(fms, table.boolean(RobotKeys.fmsAttached), 'Yes', 'No');
      setFlag(ds, table.boolean(RobotKeys.dsAttached), 'Yes', 'No');
    },
  };
}
