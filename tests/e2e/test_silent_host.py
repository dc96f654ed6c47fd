#!/usr/bin/python3
"""End-to-end tests of consoles facing a host that falls silent without
closing anything (frozen with SIGSTOP, as a hung machine or a pulled cable
would leave it): `zelto --console set ... --hold` and
examples/practice_match.py must give it up within the console timeout plus
250 ms, say why, and exit with the status their help names. Also the
example's reading of a server address.

Run: /usr/bin/python3 tests/e2e/test_silent_host.py --sim BUILD/bin/ostrel-sim \
         --plugin BUILD/lib/libdrivora.so --zelto BUILD/bin/zelto
"""
import asyncio
import importlib.util
import os
import re
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_e2e as e2e  # noqa: E402  (the Sim and Peer helpers)

from test_e2e import DS, ROBOT, Peer, Sim, run  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(REPO, "examples", "practice_match.py")
CONSOLE_TIMEOUT_MS = 500
# What the consoles promise, and what a loaded test machine may add to it
# (process start-up is not counted: the clock starts at the freeze).
BOUND_MS = CONSOLE_TIMEOUT_MS + 250
MARGIN_MS = 250
ENABLED = DS + "mode/enabled?"


def load_example():
    found = importlib.util.spec_from_file_location("practice_match", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def read_until(stream, pattern, since, timeout_s):
    """Reads the text stream until `pattern` matches what was read: that text
    and the ms from `since` (time.monotonic()) to the match, or None for the
    time when the stream ended or `timeout_s` passed first."""
    text = ""
    deadline = time.monotonic() + timeout_s
    fd = stream.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        text += chunk.decode(errors="replace")
        if pattern.search(text):
            return text, (time.monotonic() - since) * 1000
    return text, None


class SilentHost(unittest.TestCase):
    def test_consoles_give_up_on_a_frozen_host(self):
        # (what, command for the host's port, exit status, what it says on stderr)
        cases = [
            ("zelto --console set --hold",
             lambda port: [e2e.ARGS.zelto, "--server", "127.0.0.1:%d" % port, "--console",
                           "set", ENABLED, "true", "--hold"],
             # Frozen before its write's ack went out (the robot's view goes
             # out first), zelto says the write was not confirmed.
             3, r"^zelto: (connection lost|the server did not confirm the write): "
                r"the server was silent for \d+ ms"),
            ("practice_match.py",
             lambda port: ["/usr/bin/python3", EXAMPLE, "--server", str(port)],
             2, r"practice_match.py: the connection was lost: the server was silent for \d+ ms"),
        ]
        figures = []
        for name, command, status, said in cases:
            with self.subTest(name):
                sim = Sim(args=["--match-autonomous", "60", "--console-timeout-ms", str(CONSOLE_TIMEOUT_MS)])
                console = subprocess.Popen(command(sim.port), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                           text=True)
                frozen = False
                try:
                    async def until_enabled():
                        watcher = await Peer.open(sim.url)
                        self.assertTrue(await watcher.pump_until(lambda p: p.value(ROBOT + "enabled") is True),
                                        "the console never enabled the robot")
                    run(until_enabled())
                    # The robot view changes 50 times a second while enabled:
                    # the console last heard the host just before this.
                    frozen_at = time.monotonic()
                    os.kill(sim.proc.pid, signal.SIGSTOP)
                    frozen = True
                    # Timed to the line that says so: what the user sees. The
                    # exit follows (ThreadSanitizer's runtime sleeps a second
                    # at exit, atexit_sleep_ms).
                    stderr, took = read_until(console.stderr, re.compile(said, re.M), frozen_at, 10)
                    if took is None:
                        self.fail("%s said nothing of the frozen host in 10 s: %s" % (name, stderr))
                    figures.append((name, took))
                    try:
                        code = console.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        self.fail("%s still runs 10 s after it gave up" % name)
                    stderr += console.stderr.read()
                    self.assertEqual(code, status, stderr)
                    self.assertLess(took, BOUND_MS + MARGIN_MS, stderr)
                finally:
                    if frozen:
                        os.kill(sim.proc.pid, signal.SIGCONT)
                    if console.poll() is None:
                        console.kill()
                    console.wait()
                    console.stderr.close()
                    self.assertEqual(sim.stop(), 0)
        for name, took in figures:
            print("host frozen: %-26s -> gave up after %6.1f ms (console timeout %d ms, bound %d ms)"
                  % (name, took, CONSOLE_TIMEOUT_MS, BOUND_MS), file=sys.stderr)

    def test_an_idle_healthy_host_is_never_given_up(self):
        # Disabled, the host sends nothing by itself: only the heartbeat's
        # pings and their pongs keep the console's connection alive.
        sim = Sim(args=["--console-timeout-ms", str(CONSOLE_TIMEOUT_MS)])
        console = subprocess.Popen([e2e.ARGS.zelto, "--server", sim.url, "--console", "set",
                                    DS + "alliance/station", "2", "--hold"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            # Ten console timeouts of quiet: an absence, watched for a while.
            with self.assertRaises(subprocess.TimeoutExpired):
                console.wait(timeout=10 * CONSOLE_TIMEOUT_MS / 1000)
            console.send_signal(signal.SIGTERM)
            self.assertEqual(console.wait(timeout=10), 0, console.stderr.read())
        finally:
            if console.poll() is None:
                console.kill()
                console.wait()
            console.stderr.close()
            self.assertEqual(sim.stop(), 0)


class ExampleAddresses(unittest.TestCase):
    def test_every_form_of_the_server_names_its_endpoint(self):
        example = load_example()
        cases = [
            # A number alone is a port on loopback, never a name to resolve.
            ("5810", "ws://127.0.0.1:5810/zelto"),
            ("1", "ws://127.0.0.1:1/zelto"),
            ("65535", "ws://127.0.0.1:65535/zelto"),
            ("127.0.0.1:5811", "ws://127.0.0.1:5811/zelto"),
            ("127.0.0.1", "ws://127.0.0.1:5810/zelto"),
            ("http://127.0.0.1:5812/", "ws://127.0.0.1:5812/zelto"),
            ("http://127.0.0.1:5812/index.html", "ws://127.0.0.1:5812/zelto"),
            ("ws://127.0.0.1:5813", "ws://127.0.0.1:5813/zelto"),
            ("ws://127.0.0.1:5813/other", "ws://127.0.0.1:5813/other"),
        ]
        for text, url in cases:
            with self.subTest(text):
                self.assertEqual(example.endpoint_url(text), url)
        for text in ["0", "65536", "99999", "wss://127.0.0.1:5810/", "ftp://127.0.0.1/", ""]:
            with self.subTest(text):
                with self.assertRaises(ValueError):
                    example.endpoint_url(text)


if __name__ == "__main__":
    e2e.main("sim", "plugin", "zelto")
