#!/usr/bin/python3
"""End-to-end tests of what an operator relies on: a console that goes (its
process closed, killed or frozen) leaves the robot disabled, a plain client's
leaving changes nothing, and `zelto set` says when the robot did not take a
value as written.

Run: /usr/bin/python3 tests/e2e/test_console_loss.py --sim BUILD/bin/ostrel-sim \
         --plugin BUILD/lib/libdrivora.so --zelto BUILD/bin/zelto
"""
import asyncio
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_e2e as e2e  # noqa: E402  (the Sim and Peer helpers)

from test_e2e import DS, ROBOT, TIMEOUT, Peer, Sim, run  # noqa: E402

CONSOLE_TIMEOUT_MS = 500
ENABLED = DS + "mode/enabled?"


def zelto(*args):
    return [e2e.ARGS.zelto, "--server", SIM_URL[0], *args]


SIM_URL = [None]


class ConsoleLoss(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        SIM_URL[0] = self.sim.url

    def tearDown(self):
        self.assertEqual(self.sim.stop(), 0)

    def start_console(self):
        """A console that enables the robot and holds control until it goes."""
        return subprocess.Popen(zelto("--console", "set", ENABLED, "true", "--hold"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def test_losing_a_console_that_enabled_disables_the_robot(self):
        # How the console goes, and how long the server may take to notice:
        # a closed or killed process ends its connection at once, a frozen
        # one is noticed by its silence.
        cases = [("closed (SIGTERM)", signal.SIGTERM), ("killed (SIGKILL)", signal.SIGKILL),
                 ("frozen (SIGSTOP)", signal.SIGSTOP)]
        figures = []

        async def body():
            watcher = await Peer.open(self.sim.url)
            for name, sig in cases:
                with self.subTest(name):
                    console = self.start_console()
                    try:
                        self.assertTrue(await watcher.pump_until(lambda p: p.value(ROBOT + "enabled") is True),
                                        "the console never enabled the robot")
                        gone = time.monotonic()
                        os.kill(console.pid, sig)
                        self.assertTrue(await watcher.pump_until(lambda p: p.value(ROBOT + "enabled") is False))
                        took = (time.monotonic() - gone) * 1000
                        figures.append((name, took))
                        # Every client sees the control entry false too.
                        self.assertTrue(await watcher.pump_until(lambda p: p.value(ENABLED) is False))
                        # Not a timing test: far below the 10 s write-stall rule
                        # is enough to show the console timeout did it.
                        self.assertLess(took, 3000)
                    finally:
                        if sig == signal.SIGSTOP:
                            os.kill(console.pid, signal.SIGCONT)
                        console.kill()
                        console.wait()
                        console.stderr.close()
        run(body())
        for name, took in figures:
            print("console loss: %-18s -> robot disabled after %6.1f ms (console timeout %d ms)"
                  % (name, took, CONSOLE_TIMEOUT_MS), file=sys.stderr)

    def test_a_plain_client_leaving_changes_nothing(self):
        done = subprocess.run(zelto("set", ENABLED, "true"), capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)

        async def body():
            watcher = await Peer.open(self.sim.url)
            self.assertTrue(await watcher.pump_until(lambda p: p.value(ROBOT + "enabled") is True))
            # Nothing may come of its leaving: watch for twice the console
            # timeout (an absence cannot be waited for on a condition).
            await watcher.pump_until(lambda p: p.value(ENABLED) is False, timeout=2 * CONSOLE_TIMEOUT_MS / 1000)
            self.assertIs(watcher.value(ENABLED), True)
            self.assertIs(watcher.value(ROBOT + "enabled"), True)
        run(body())


class SettledValues(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        SIM_URL[0] = self.sim.url

    def tearDown(self):
        self.assertEqual(self.sim.stop(), 0)

    def test_set_reports_what_the_robot_did_with_the_value(self):
        # (what, arguments, exit status, text expected on stderr or None for none)
        cases = [
            ("in range", ["set", DS + "alliance/station", "2"], 0, None),
            ("station over the range", ["set", DS + "alliance/station", "5"], 4,
             "alliance/station settled on double 3.0 (kept within 1 to 3)"),
            ("rate over the range", ["set", DS + "timing_hz", "500"], 4,
             "timing_hz settled on double 100.0 (kept within 1 to 100)"),
            ("a string for a number", ["set", "--kind", "string", DS + "timing_hz", "fast"], 4,
             "timing_hz settled on double 100.0 (takes a number"),
            ("emergency stop", ["set", DS + "mode/estop?", "true"], 0, None),
            ("enable under the emergency stop", ["set", ENABLED, "true"], 4,
             "mode/enabled? settled on boolean false (the emergency stop is engaged)"),
        ]
        for name, args, status, text in cases:
            with self.subTest(name):
                done = subprocess.run(zelto(*args), capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stdout, "")
                if text is None:
                    self.assertEqual(done.stderr, "")
                else:
                    self.assertIn(text, done.stderr)


if __name__ == "__main__":
    e2e.main("sim", "plugin", "zelto")
