// The help toggle in the top bar: one button shows or hides every card's
// longer explanation (the elements of class "explain"), kept for the tab.
//
// Enter and Space are the console keys from any focus, so the toggle has a
// key of its own: "?", outside the fields (a token may hold one).

import { $ } from '../dom.js';

const STORAGE_KEY = 'drivora.help';

export function helpToggle(storage = window.sessionStorage) {
  const button = $('help-toggle');
  const read = () => {
    try {
      return storage.getItem(STORAGE_KEY) === 'shown';
    } catch {
      return false;
    }
  };
  let shown = read();

  function show(on) {
    shown = on;
    document.body.classList.toggle('help-shown', on);
    button.setAttribute('aria-expanded', String(on));
    try {
      storage.setItem(STORAGE_KEY, on ? 'shown' : 'hidden');
    } catch {
      // Storage refused: the choice holds until the page reloads.
    }
  }

  button.setAttribute('aria-controls', [...document.querySelectorAll('.explain[id]')].map((e) => e.id).join(' '));
  button.addEventListener('click', () => show(!shown));
  document.addEventListener('keydown', (event) => {
    if (event.key !== '?' || event.ctrlKey || event.altKey || event.metaKey || event.repeat) return;
    if (event.target instanceof Element && event.target.closest('input, textarea, select, dialog, [contenteditable]')) return;
    event.preventDefault();
    show(!shown);
  });
  show(shown);
}
