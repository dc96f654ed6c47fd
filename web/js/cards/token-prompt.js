// The access-token prompt: shown while the server asks for a token, it
// keeps what is entered for the tab and connects with it.

import { ConnectionState } from '../connection.js';
import { $ } from '../dom.js';
import { storeToken } from '../token.js';

export function tokenPrompt({ connection }) {
  const form = $('token-form');
  const message = $('token-message');
  const input = $('token-input');
  // Whether the hello the server refused carried a token: a refusal then, a first ask otherwise.
  let hadToken = false;

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    // The host trims its token file, so the ends of a pasted token are never part of it.
    const token = input.value.trim();
    if (token === '') {
      message.textContent = 'Enter the access token to connect.';
      input.focus();
      return;
    }
    storeToken(token);
    input.value = '';
    connection.setToken(token);
    connection.start();
  });

  return {
    form,
    get hadToken() { return hadToken; },

    // The server refused the hello, which carried a token or not.
    refused(withToken) {
      hadToken = withToken;
      // A token the server refuses is no use to keep for this tab.
      if (withToken) storeToken(null);
    },

    render() {
      const asking = connection.state === ConnectionState.UNAUTHORIZED;
      const appearing = asking && form.hidden;
      form.hidden = !asking;
      if (!appearing) return;
      message.textContent = hadToken
        ? 'The server refused this access token. Enter the right one to connect.'
        : 'This server needs an access token. Enter it to connect.';
      // The prompt is the only thing left to do, unless the person is elsewhere already.
      if (document.activeElement === document.body || document.activeElement === null) input.focus();
    },
  };
}
