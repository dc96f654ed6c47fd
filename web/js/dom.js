// Small helpers the cards share for the page's elements.

export const $ = (id) => document.getElementById(id);

// Without a connection no button claims a state: the attribute goes, and
// with it the pressed look.
export function setPressed(button, pressed, online) {
  if (online) button.setAttribute('aria-pressed', pressed ? 'true' : 'false');
  else button.removeAttribute('aria-pressed');
}
