#!/usr/bin/python3
"""Runs a practice match on the simulated robot: autonomous, then teleoperated, then disabled.

It drives the robot only through the driver-station control entries, as the
page does: select autonomous and enable; when autonomous ends select
teleoperated (which disables) and enable again; when teleoperated ends,
disable. Each step waits until the table shows its result. Ctrl-C (or
SIGTERM) disables the robot before the script exits.

Needs Debian's python3-websockets; run it with /usr/bin/python3:

    /usr/bin/python3 examples/practice_match.py --server ws://127.0.0.1:5810/zelto
    /usr/bin/python3 examples/practice_match.py --auto-seconds 2 --teleop-seconds 5

Exit status: 0 when the match ran to its end, 1 when it stopped early (the
robot was disabled or stopped by someone else, a step was refused or the
connection was lost), 2 for a usage or connection error, 130 after Ctrl-C.
"""

import argparse
import asyncio
import json
import math
import signal
import sys
import time

try:
    import websockets
except ImportError:  # pragma: no cover - depends on the machine
    sys.exit("practice_match.py: needs python3-websockets (run it with /usr/bin/python3)")

CONTROL = "/sim/DS_CONTROL/mode/"
TELEOP = CONTROL + "teleop?"
AUTO = CONTROL + "auto?"
TEST = CONTROL + "test?"
ENABLED = CONTROL + "enabled?"
ESTOP = CONTROL + "estop?"
MODES = (TELEOP, AUTO, TEST)

STEP_TIMEOUT_S = 3.0


class MatchStopped(Exception):
    """The match cannot go on; the message says why."""


def decode(kind, value):
    if kind == "double" and isinstance(value, str):
        return {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}.get(value, value)
    return value


class TableClient:
    """One connection: a mirror of the table kept up to date from snapshot and updates."""

    def __init__(self, ws):
        self.ws = ws
        self.table = {}
        self.changed = asyncio.Condition()
        self.acks = {}
        self.next_id = 1
        self.closed = False
        self.reader = None

    @classmethod
    async def connect(cls, url, token):
        ws = await websockets.connect(url, open_timeout=5, max_size=1 << 20)
        client = cls(ws)
        hello = {"type": "hello", "version": 1, "name": "practice_match.py"}
        if token:
            hello["token"] = token
        await ws.send(json.dumps(hello))
        reply = json.loads(await asyncio.wait_for(ws.recv(), 5))
        if reply.get("type") == "error":
            await ws.close()
            raise ConnectionError(f"the server refused the connection: {reply.get('message') or reply.get('code')}")
        if reply.get("type") != "snapshot":
            await ws.close()
            raise ConnectionError(f"expected a snapshot, got {reply.get('type')!r}")
        for e in reply.get("entries", []):
            client.table[e["key"]] = decode(e["kind"], e["value"])
        client.reader = asyncio.create_task(client._read())
        return client

    async def _read(self):
        try:
            async for raw in self.ws:
                msg = json.loads(raw)
                kind = msg.get("type")
                if kind == "update":
                    for e in msg.get("entries", []):
                        self.table[e["key"]] = decode(e["kind"], e["value"])
                elif kind == "ack":
                    fut = self.acks.pop(msg.get("id"), None)
                    if fut and not fut.done():
                        fut.set_result(msg)
                elif kind == "error":
                    print(f"server error: {msg.get('code')}: {msg.get('message', '')}", file=sys.stderr)
                async with self.changed:
                    self.changed.notify_all()
        except websockets.ConnectionClosed:
            pass
        finally:
            self.closed = True
            for fut in self.acks.values():
                if not fut.done():
                    fut.set_exception(MatchStopped("the connection was lost"))
            async with self.changed:
                self.changed.notify_all()

    async def set_booleans(self, *pairs):
        """Writes (key, value) pairs in one message and waits for the acknowledgement."""
        if self.closed:
            raise MatchStopped("the connection was lost")
        msg_id = self.next_id
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.acks[msg_id] = fut
        entries = [{"key": k, "kind": "boolean", "value": bool(v)} for k, v in pairs]
        await self.ws.send(json.dumps({"type": "set", "id": msg_id, "entries": entries}))
        ack = await asyncio.wait_for(fut, STEP_TIMEOUT_S)
        if ack.get("refused"):
            raise MatchStopped("the server refused a write")

    async def wait_until(self, predicate, what, timeout=STEP_TIMEOUT_S):
        async def wait():
            async with self.changed:
                while not predicate(self.table):
                    if self.closed:
                        raise MatchStopped("the connection was lost")
                    await self.changed.wait()
        try:
            await asyncio.wait_for(wait(), timeout)
        except asyncio.TimeoutError:
            raise MatchStopped(what) from None

    async def wait_quietly(self, predicate, timeout):
        """Returns whether the predicate held within the timeout."""
        try:
            await self.wait_until(predicate, "", timeout=max(0.0, timeout))
            return True
        except MatchStopped:
            return predicate(self.table)

    async def close(self):
        await self.ws.close()
        if self.reader:
            await self.reader


def mode_is(key):
    return lambda t: all(t.get(m) is (m == key) for m in MODES)


def enabled_in(key):
    return lambda t: mode_is(key)(t) and t.get(ENABLED) is True and t.get(ESTOP) is not True


def clock(seconds):
    seconds = max(0.0, seconds)
    return f"{int(seconds // 60)}:{seconds % 60:04.1f}"


async def run_period(client, key, name, seconds, report_every):
    """Selects a mode, enables, and keeps the robot there for the period."""
    await client.set_booleans((key, True))
    await client.wait_until(mode_is(key), f"{name} was not selected")
    await client.set_booleans((ENABLED, True))
    await client.wait_until(enabled_in(key), f"the robot could not be enabled in {name}")
    print(f"{name}: enabled", flush=True)

    now = time.monotonic()
    end = now + seconds
    next_report = now + report_every if report_every > 0 else math.inf
    while (left := end - time.monotonic()) > 0:
        if await client.wait_quietly(lambda t: not enabled_in(key)(t), min(left, next_report - time.monotonic())):
            if client.table.get(ESTOP) is True:
                raise MatchStopped("the emergency stop was engaged")
            raise MatchStopped("the robot was disabled")
        if time.monotonic() >= next_report:
            next_report += report_every
            if end - time.monotonic() > 0.05:
                print(f"{name}: {clock(end - time.monotonic())} left", flush=True)


async def practice_match(args):
    try:
        token = read_token(args.token_file)
    except OSError as err:
        print(f"practice_match.py: cannot read the token file: {err}", file=sys.stderr)
        return 2
    try:
        client = await TableClient.connect(args.server, token)
    except (OSError, ConnectionError, asyncio.TimeoutError, websockets.InvalidHandshake) as err:
        print(f"practice_match.py: cannot connect to {args.server}: {err}", file=sys.stderr)
        return 2
    print(f"connected to {args.server}", flush=True)

    main = asyncio.current_task()
    loop = asyncio.get_running_loop()
    interrupted = []

    def on_signal(signum):
        # Only the first signal interrupts; later ones must not cut the disabling short.
        if not interrupted:
            main.cancel()
        interrupted.append(signum)

    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, on_signal, signum)
    try:
        print(f"autonomous: {clock(args.auto_seconds)}", flush=True)
        await run_period(client, AUTO, "autonomous", args.auto_seconds, args.report_every)
        print(f"teleoperated: {clock(args.teleop_seconds)}", flush=True)
        await run_period(client, TELEOP, "teleoperated", args.teleop_seconds, args.report_every)
        await client.set_booleans((ENABLED, False))
        await client.wait_until(lambda t: t.get(ENABLED) is False, "the robot could not be disabled")
        print("disabled: match complete", flush=True)
        return 0
    except MatchStopped as err:
        print(f"stopped: {err}", flush=True)
        await disable_quietly(client)
        return 1
    except asyncio.CancelledError:
        if not interrupted:
            raise
        # The handlers stay installed, so another Ctrl-C cannot skip the disabling.
        task = asyncio.current_task()
        if hasattr(task, "uncancel"):
            task.uncancel()
        ok = await disable_quietly(client)
        print("interrupted: robot disabled" if ok else "interrupted: could not disable the robot", flush=True)
        return 130
    finally:
        await client.close()


async def disable_quietly(client):
    """Disables the robot; returns whether the table showed it disabled."""
    try:
        await client.set_booleans((ENABLED, False))
        await client.wait_until(lambda t: t.get(ENABLED) is False, "not disabled")
        return True
    except (MatchStopped, asyncio.TimeoutError, websockets.ConnectionClosed, OSError):
        return False


def seconds(text):
    value = float(text)
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"expected a number of seconds >= 0, got {text!r}")
    return value


def read_token(path):
    if path is None:
        return None
    with open(path, encoding="utf-8") as f:
        return f.read().strip() or None


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="practice_match.py",
        description="Run a practice match on the simulated robot: autonomous, then teleoperated, then disabled. "
                    "Ctrl-C disables the robot before exiting.")
    p.add_argument("--server", default="ws://127.0.0.1:5810/zelto",
                   help="the table server's WebSocket URL (default: %(default)s)")
    p.add_argument("--token-file", default=None, metavar="PATH",
                   help="file holding the access token, when the server requires one "
                        "(a file, not an argument, so the token never shows in the process list)")
    p.add_argument("--auto-seconds", type=seconds, default=15.0, metavar="S",
                   help="length of the autonomous period (default: %(default)s)")
    p.add_argument("--teleop-seconds", type=seconds, default=135.0, metavar="S",
                   help="length of the teleoperated period (default: %(default)s)")
    p.add_argument("--report-every", type=seconds, default=15.0, metavar="S",
                   help="print the time left this often, 0 for never (default: %(default)s)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        return asyncio.run(practice_match(args))
    except KeyboardInterrupt:  # before the match started: nothing was enabled
        return 130


if __name__ == "__main__":
    sys.exit(main())
