// Where the access token is kept: for this tab only (sessionStorage), never
// in the address bar, since a fragment that carried it is rewritten at once.

import { hashWithoutToken, tokenFromHash } from './connection.js';

const TOKEN_STORAGE_KEY = 'drivora.token';

function storedToken() {
  try { return sessionStorage.getItem(TOKEN_STORAGE_KEY); } catch { return null; }
}

// Keeps `token` for the tab, or forgets it (null).
export function storeToken(token) {
  try {
    if (token === null) sessionStorage.removeItem(TOKEN_STORAGE_KEY);
    else sessionStorage.setItem(TOKEN_STORAGE_KEY, token);
  } catch {
    // Storage refused (a private window's quota): the token still works until the page is left.
  }
}

// The token to connect with: the address's, which is then kept and taken
// out of the address, or else the one kept for the tab; null for none.
export function takeToken() {
  const fromHash = tokenFromHash(window.location.hash);
  if (fromHash === null) return storedToken();
  storeToken(fromHash);
  const { pathname, search, hash } = window.location;
  history.replaceState(history.state, '', `${pathname}${search}${hashWithoutToken(hash)}`);
  return fromHash;
}
