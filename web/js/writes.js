// The page's writes: each goes out through the connection, and its ack is
// told where the person sees it (a correction beside the control, a notice).

export function writer({ connection, corrections, notice }) {
  function send(entries) {
    corrections.clearFor(entries);
    return connection.set(entries).then((ack) => {
      if (ack.refused > 0) {
        const err = ack.errors[0];
        notice.show(`The server refused the change${err ? `: ${err.message || err.code}` : ''}.`);
      } else if (ack.settled.length > 0) {
        // The controls show the settled values already (or will, with the
        // next update); the explanation says why they differ from what was sent.
        corrections.show(entries, ack.settled);
      }
      return ack;
    }, (err) => {
      notice.show(`Not sent: ${err.message}.`);
      throw err;
    });
  }

  return {
    send,
    sendQuietly(entries) { send(entries).catch(() => {}); },
    // A joystick's input: many a second, so only a refusal is told.
    sendInput(entries) {
      return connection.set(entries).then((ack) => {
        if (ack.refused > 0) notice.show(`The server refused a joystick's input: ${ack.errors[0]?.message ?? ''}`);
        return ack;
      });
    },
  };
}
