#!/usr/bin/python3
"""scripts/run.sh as a newcomer starts it: the simulator with both plug-ins,
then a ready banner with the page's URL, the WebSocket URL and two commands
to try, and a clean stop on SIGTERM. It runs from the tests' build folder
(DRIVORA_RUN_BUILD_DIR), so it builds nothing."""
import os
import re
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_e2e as e2e  # noqa: E402  (the scripts' shared main)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TIMEOUT = 20.0


class RunScript(unittest.TestCase):
    def test_it_says_where_it_listens_and_what_to_try(self):
        env = dict(os.environ, DRIVORA_RUN_BUILD_DIR=e2e.ARGS.build)
        proc = subprocess.Popen([os.path.join(ROOT, "scripts", "run.sh"), "--listen", "127.0.0.1:0", "--quiet"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        out = b""
        try:
            deadline = time.monotonic() + TIMEOUT
            while b"Ctrl-C stops the simulator." not in out and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], 0.2)
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    out += chunk
            text = out.decode()
            self.assertIn("DriverStationZelto Initialized!", text)
            self.assertIn("Joysticks Initialized!", text)
            page = re.search(r"page +(http://127\.0\.0\.1:(\d+)/)", text)
            self.assertIsNotNone(page, text)
            port = page.group(2)
            self.assertIn("WebSocket  ws://127.0.0.1:%s/zelto" % port, text)
            self.assertRegex(text, r"next +\S*zelto --server %s watch" % re.escape(page.group(1)))
            self.assertIn("examples/practice_match.py --server %s" % page.group(1), text)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                code = proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                raise
        self.assertEqual(code, 0, proc.stderr.read().decode())


if __name__ == "__main__":
    e2e.main("build")
