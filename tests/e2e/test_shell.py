#!/usr/bin/python3
"""End-to-end test of zelto's shell on a pseudo-terminal against ostrel-sim
with the driver-station plug-in: a write the plug-in acts on, the host's own
keys completed with Tab, a refusal said without ending the shell, Ctrl-C
ending a watch, and the history file.

Run: /usr/bin/python3 tests/e2e/test_shell.py --sim BUILD/bin/ostrel-sim \
         --plugin BUILD/lib/libdrivora.so --zelto BUILD/bin/zelto
"""
import os
import pty
import select
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_e2e as e2e  # noqa: E402  (the Sim helper)

from test_e2e import DS, ROBOT, TIMEOUT, Sim  # noqa: E402

PROMPT = b"zelto> "


class Terminal:
    """A program on the far side of a pseudo-terminal."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(argv[0], argv, env)
        self.out = b""
        self.seen = 0
        self.status = None

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def wait_for(self, text, timeout=TIMEOUT):
        """True once `text` appears past what earlier waits matched."""
        text = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while True:
            at = self.out.find(text, self.seen)
            if at >= 0:
                self.seen = at + len(text)
                return True
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                return False

    def wait(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                while self._read(0):
                    pass
                self.status = os.waitstatus_to_exitcode(status)
                return self.status
            self._read(0.02)
        return None

    def close(self):
        if self.status is None:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        os.close(self.fd)

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 4096)
        except OSError:  # EIO once the program has closed its side
            return False
        self.out += chunk
        return bool(chunk)


class Shell(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.state = tempfile.mkdtemp(prefix="zelto-e2e-state-")

    def tearDown(self):
        history = os.path.join(self.state, "zelto", "history")
        if os.path.exists(history):
            os.unlink(history)
        os.rmdir(os.path.join(self.state, "zelto"))
        os.rmdir(self.state)
        self.assertEqual(self.sim.stop(), 0)

    def test_a_session_with_the_host(self):
        env = {"TERM": "vt100", "HOME": "/nonexistent", "XDG_STATE_HOME": self.state}
        t = Terminal([e2e.ARGS.zelto, "--server", self.sim.url], env)
        try:
            self.assertTrue(t.wait_for(PROMPT), t.out)
            # The plug-in takes the enable and the host's view follows.
            t.type("set '%smode/enabled?' true\r" % DS)
            self.assertTrue(t.wait_for(PROMPT), t.out)
            deadline = time.monotonic() + TIMEOUT
            enabled = False
            while not enabled and time.monotonic() < deadline:
                t.type("get %senabled\r" % ROBOT)
                enabled = t.wait_for("%senabled boolean true" % ROBOT, 0.2)
            self.assertTrue(enabled, t.out)
            # A key of the host's, completed from the mirror.
            t.type("get %sds_att\t\r" % ROBOT)
            self.assertTrue(t.wait_for("%sds_attached boolean" % ROBOT), t.out)
            # The host's view is read-only: said, and the shell goes on.
            t.type("set %senabled false\r" % ROBOT)
            self.assertTrue(t.wait_for("zelto: refused: read_only"), t.out)
            t.type("watch %s --initial\r" % ROBOT)
            self.assertTrue(t.wait_for("%senabled boolean true" % ROBOT), t.out)
            t.type("\x03")
            self.assertTrue(t.wait_for(PROMPT), t.out)
            t.type("get %stiming_hz\r" % DS)
            self.assertTrue(t.wait_for("%stiming_hz double" % DS), t.out)
            t.type("exit\r")
            self.assertEqual(t.wait(), 0, t.out)
        finally:
            t.close()
        history = os.path.join(self.state, "zelto", "history")
        self.assertEqual(stat.S_IMODE(os.stat(history).st_mode), 0o600)
        with open(history, encoding="utf-8", errors="replace") as f:
            self.assertIn("ds_attached", f.read())


if __name__ == "__main__":
    e2e.main("sim", "plugin", "zelto")
