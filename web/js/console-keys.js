// The console keys: Enter disables, Space engages the emergency stop, from
// any focus, the rate field included.
//
// Two places keep their keys, and lose nothing by it: the token prompt shows
// only while there is no connection (so no robot to act on; a token may hold
// a space), and the clear dialog opens only while the emergency stop is
// engaged (so the robot is stopped and disabled already; its buttons need
// Enter and Space).

export function startConsoleKeys({ disable, emergencyStop, tokenForm, confirmClear }) {
  function consoleKey(event) {
    if (event.altKey || event.ctrlKey || event.metaKey) return null;
    if (tokenForm.contains(event.target) || confirmClear.open) return null;
    if (event.key === 'Enter') return 'disable';
    if (event.key === ' ' || event.code === 'Space') return 'estop';
    return null;
  }

  document.addEventListener('keydown', (event) => {
    const action = consoleKey(event);
    if (!action) return;
    // The key never reaches a focused button: Space on "Enable" must not enable.
    event.preventDefault();
    event.stopPropagation();
    if (event.repeat) return;
    if (action === 'disable') disable();
    else emergencyStop();
  }, true);
  document.addEventListener('keyup', (event) => {
    if (consoleKey(event)) { event.preventDefault(); event.stopPropagation(); }
  }, true);
}
