// The page's copy of what the sample robot program publishes (plugins/robot/RobotKeys.h)
// and of the prefixes the host serves read-only (platform/ostrelSim/main.cpp).
//
// tests/web/robot_keys.test.mjs holds both against the C++ sources.

export const RobotPoseKeys = Object.freeze({
  x: '/robot/pose/x', // metres, forward at heading 0
  y: '/robot/pose/y', // metres, to the left of x
  headingDeg: '/robot/pose/heading_deg', // degrees, counter-clockwise
  leftSpeed: '/robot/drive/left_speed', // m/s
  rightSpeed: '/robot/drive/right_speed',
  leftOutput: '/robot/drive/left_output', // -1..1
  rightOutput: '/robot/drive/right_output',
  state: '/robot/state',
});

export const ROBOT_STATES = Object.freeze(['no data', 'estop', 'disabled', 'teleop', 'autonomous', 'test', 'unloaded']);

// A client's write under one of these is refused with `read_only`; the
// host matches them in any case of their ASCII letters.
export const READ_ONLY_PREFIXES = Object.freeze(['/ostrel/', '/robot/']);

const asciiLower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

export function underReadOnlyPrefix(key) {
  const lower = asciiLower(key);
  return READ_ONLY_PREFIXES.some((prefix) => lower.startsWith(prefix));
}
