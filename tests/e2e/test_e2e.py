#!/usr/bin/python3
"""End-to-end tests: an outside WebSocket client (Debian's python3-websockets)
and the zelto command-line client against ostrel-sim with the driver-station
plug-in loaded.

Run: /usr/bin/python3 tests/e2e/test_e2e.py --sim BUILD/bin/ostrel-sim \
         --plugin BUILD/lib/libdrivora.so --zelto BUILD/bin/zelto
"""
import argparse
import asyncio
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import websockets
import websockets.exceptions

ARGS = None
TIMEOUT = 10.0
DS = "/sim/DS_CONTROL/"
ROBOT = "/ostrel/driver_station/"


class Sim:
    """ostrel-sim on 127.0.0.1 with a free port, read from its stdout line."""

    def __init__(self, token=None, args=()):
        self.token_file = None
        cmd = [ARGS.sim, "--extension", ARGS.plugin, "--listen", "127.0.0.1:0", *args]
        if token is not None:
            fd, self.token_file = tempfile.mkstemp(prefix="zelto-e2e-token-")
            with os.fdopen(fd, "w") as f:
                f.write(token + "\n")
            cmd += ["--token-file", self.token_file]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = self._read_port()

    def _read_port(self):
        deadline = time.monotonic() + TIMEOUT
        pattern = re.compile(rb"listening on http://127\.0\.0\.1:(\d+)/")
        buf = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if not ready:
                if self.proc.poll() is not None:
                    break
                continue
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
            m = pattern.search(buf)
            if m:
                return int(m.group(1))
        self.stop()
        raise RuntimeError("ostrel-sim did not report its port; output: %r" % buf)

    @property
    def url(self):
        return "ws://127.0.0.1:%d/zelto" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self.token_file:
            os.unlink(self.token_file)
        return self.proc.returncode


class Peer:
    """One protocol client: keeps a table from the snapshot and updates."""

    def __init__(self, ws):
        self.ws = ws
        self.table = {}
        self.errors = []
        self.pongs = []

    @classmethod
    async def open(cls, url, token=None):
        ws = await websockets.connect(url, open_timeout=TIMEOUT, close_timeout=2)
        OPEN.append(ws)
        peer = cls(ws)
        hello = {"type": "hello", "version": 1, "name": "e2e"}
        if token is not None:
            hello["token"] = token
        await ws.send(json.dumps(hello))
        first = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
        peer.first = first
        if first["type"] == "snapshot":
            peer._apply(first["entries"])
        return peer

    def _apply(self, entries):
        for e in entries:
            self.table[e["key"]] = (e["kind"], e["value"])

    async def set(self, key, kind, value, id=None):
        msg = {"type": "set", "entries": [{"key": key, "kind": kind, "value": value}]}
        if id is not None:
            msg["id"] = id
        await self.ws.send(json.dumps(msg))

    async def pump_until(self, done, timeout=TIMEOUT):
        """Reads messages until done(self) holds; False on timeout."""
        deadline = time.monotonic() + timeout
        while not done(self):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                raw = await asyncio.wait_for(self.ws.recv(), left)
            except asyncio.TimeoutError:
                return False
            msg = json.loads(raw)
            if msg["type"] == "update":
                self._apply(msg["entries"])
            elif msg["type"] == "error":
                self.errors.append(msg)
            elif msg["type"] == "pong":
                self.pongs.append(msg.get("id"))
        return True

    def value(self, key):
        return self.table.get(key, (None, None))[1]


OPEN = []  # connections of the running test, closed when it ends


def run(coro):
    async def whole():
        try:
            await coro
        finally:
            for ws in OPEN:
                await ws.close()
            OPEN.clear()
    return asyncio.run(whole())


class DriverStationEndToEnd(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()

    def tearDown(self):
        self.assertEqual(self.sim.stop(), 0)

    def test_snapshot_holds_the_eight_control_entries(self):
        async def body():
            peer = await Peer.open(self.sim.url)
            self.assertEqual(peer.first["type"], "snapshot")
            keys = [e["key"] for e in peer.first["entries"]]
            self.assertEqual(keys, sorted(keys))
            control = {k: v for k, v in peer.table.items() if k.startswith(DS)}
            self.assertEqual(control, {
                DS + "timing_hz": ("double", 50.0),
                DS + "mode/teleop?": ("boolean", True),
                DS + "mode/auto?": ("boolean", False),
                DS + "mode/test?": ("boolean", False),
                DS + "mode/enabled?": ("boolean", False),
                DS + "mode/estop?": ("boolean", False),
                DS + "alliance/station": ("double", 1.0),
                DS + "alliance/red?": ("boolean", True),
            })
        run(body())

    def test_enabling_reaches_the_robot_and_every_client(self):
        async def body():
            writer = await Peer.open(self.sim.url)
            watcher = await Peer.open(self.sim.url)
            await writer.set(DS + "mode/enabled?", "boolean", True)
            self.assertTrue(await writer.pump_until(lambda p: p.value(ROBOT + "enabled") is True))
            self.assertTrue(await watcher.pump_until(
                lambda p: p.value(ROBOT + "enabled") is True and p.value(DS + "mode/enabled?") is True))
            self.assertEqual(writer.errors, [])
        run(body())

    def test_station_out_of_range_comes_back_corrected(self):
        async def body():
            peer = await Peer.open(self.sim.url)
            await peer.set(DS + "alliance/station", "double", 5)
            self.assertTrue(await peer.pump_until(lambda p: p.value(DS + "alliance/station") == 3))
        run(body())

    def test_choosing_autonomous_while_enabled_disables(self):
        async def body():
            peer = await Peer.open(self.sim.url)
            await peer.set(DS + "mode/enabled?", "boolean", True)
            self.assertTrue(await peer.pump_until(lambda p: p.value(ROBOT + "enabled") is True))
            await peer.set(DS + "mode/auto?", "boolean", True)
            self.assertTrue(await peer.pump_until(
                lambda p: p.value(DS + "mode/enabled?") is False and p.value(ROBOT + "enabled") is False))
        run(body())

    def test_malformed_message_gets_an_error_and_the_connection_keeps_working(self):
        async def body():
            peer = await Peer.open(self.sim.url)
            await peer.ws.send("{not json")
            self.assertTrue(await peer.pump_until(lambda p: len(p.errors) == 1))
            self.assertEqual(peer.errors[0]["code"], "bad_json")
            await peer.ws.send(json.dumps({"type": "ping", "id": 11}))
            self.assertTrue(await peer.pump_until(lambda p: 11 in p.pongs))
            await peer.set(DS + "mode/enabled?", "boolean", True)
            self.assertTrue(await peer.pump_until(lambda p: p.value(ROBOT + "enabled") is True))
        run(body())

    def test_writes_under_the_robot_view_are_refused(self):
        async def body():
            peer = await Peer.open(self.sim.url)
            await peer.set(ROBOT + "enabled", "boolean", True, id=4)
            self.assertTrue(await peer.pump_until(lambda p: len(p.errors) == 1))
            self.assertEqual(peer.errors[0]["code"], "read_only")
            self.assertEqual(peer.errors[0]["key"], ROBOT + "enabled")
            self.assertEqual(peer.errors[0]["id"], 4)
            await peer.ws.send(json.dumps({"type": "ping", "id": 5}))
            self.assertTrue(await peer.pump_until(lambda p: 5 in p.pongs))
            self.assertIs(peer.value(ROBOT + "enabled"), False)
        run(body())

    def test_foreign_origin_is_refused(self):
        async def body():
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
                await websockets.connect(self.sim.url, origin="http://evil.example", open_timeout=TIMEOUT)
            self.assertEqual(caught.exception.status_code, 403)
            own = "http://127.0.0.1:%d" % self.sim.port
            ws = await websockets.connect(self.sim.url, origin=own, open_timeout=TIMEOUT)
            OPEN.append(ws)
        run(body())

    def test_command_line_client_drives_the_robot(self):
        zelto = [ARGS.zelto, "--server", self.sim.url]
        done = subprocess.run(zelto + ["set", DS + "mode/enabled?", "true"], capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        deadline = time.monotonic() + TIMEOUT
        while True:
            got = subprocess.run(zelto + ["--json", "get", ROBOT + "enabled"], capture_output=True, timeout=30)
            self.assertEqual(got.returncode, 0, got.stderr)
            if json.loads(got.stdout)["value"] is True:
                break
            self.assertLess(time.monotonic(), deadline, "the robot was never enabled")
        refused = subprocess.run(zelto + ["set", ROBOT + "enabled", "false"], capture_output=True, timeout=30)
        self.assertEqual(refused.returncode, 3)
        self.assertIn(b"read_only", refused.stderr)


class PracticeMatchExampleEndToEnd(unittest.TestCase):
    """examples/practice_match.py as a console: it starts the host's match and never leaves the robot enabled."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "practice_match.py")

    def setUp(self):
        self.sim = Sim()

    def tearDown(self):
        self.assertEqual(self.sim.stop(), 0)

    def start_script(self):
        """Starts the script; returns it once it reports autonomous (the host's default 15 s)."""
        proc = subprocess.Popen([sys.executable, self.SCRIPT, "--server", self.sim.url],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.end_script, proc)
        deadline = time.monotonic() + TIMEOUT
        out = b""
        while b"autonomous: 0:15 left\n" not in out and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
        if b"autonomous: 0:15 left\n" not in out:
            self.fail("practice_match.py did not report autonomous: %r" % out)
        return proc

    @staticmethod
    def end_script(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def test_interrupt_cancels_the_match_and_disables_the_robot(self):
        async def body():
            peer = await Peer.open(self.sim.url)
            proc = await asyncio.to_thread(self.start_script)
            self.assertTrue(await peer.pump_until(lambda p: p.value(ROBOT + "enabled") is True))
            proc.send_signal(signal.SIGINT)
            out, err = await asyncio.to_thread(proc.communicate, timeout=TIMEOUT)
            self.assertEqual(proc.returncode, 130, out + err)
            self.assertEqual(out.splitlines()[-1], b"interrupted: match cancelled, robot disabled")
            self.assertTrue(await peer.pump_until(
                lambda p: p.value(ROBOT + "enabled") is False
                and p.value("/ostrel/practice_match/result") == "cancelled"
                and p.value("/sim/practice_match/running?") is False))
        run(body())

    def test_a_killed_script_leaves_the_robot_disabled(self):
        async def body():
            peer = await Peer.open(self.sim.url)
            proc = await asyncio.to_thread(self.start_script)
            self.assertTrue(await peer.pump_until(lambda p: p.value(ROBOT + "enabled") is True))
            proc.kill()
            await asyncio.to_thread(proc.wait)
            self.assertTrue(await peer.pump_until(
                lambda p: p.value(DS + "mode/enabled?") is False and p.value(ROBOT + "enabled") is False
                and p.value("/sim/practice_match/running?") is False))
        run(body())


class TokenEndToEnd(unittest.TestCase):
    def setUp(self):
        self.sim = Sim(token="e2e-secret")

    def tearDown(self):
        self.assertEqual(self.sim.stop(), 0)

    def test_wrong_or_missing_token_is_refused(self):
        async def body():
            for token in ("wrong", None):
                peer = await Peer.open(self.sim.url, token=token)
                self.assertEqual(peer.first["type"], "error")
                self.assertEqual(peer.first["code"], "unauthorized")
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as caught:
                    await asyncio.wait_for(peer.ws.recv(), TIMEOUT)
                self.assertEqual(caught.exception.code, 1008)
            good = await Peer.open(self.sim.url, token="e2e-secret")
            self.assertEqual(good.first["type"], "snapshot")
        run(body())


def main(*options):
    """Every end-to-end script's main. Each name in `options` is a required
    "--name VALUE" that lands in this module's ARGS (ARGS.sim and so on), where
    the helpers and the calling script read it; the rest of the command line
    goes to unittest (a test's name, -k, -f). Exits with unittest's status, or
    with argparse's 2 when an option is missing."""
    global ARGS
    parser = argparse.ArgumentParser()
    for name in options:
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    # Runs the tests of the script that was started (__main__), not this
    # module's when it was only imported for its helpers.
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main("sim", "plugin", "zelto")
