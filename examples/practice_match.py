#!/usr/bin/python3
"""Runs a practice match on the simulated robot and follows it to its end.

The simulator runs the match itself (autonomous, then teleoperated, then
disabled) on its own clock; the lengths of the phases are the simulator's
settings (ostrel-sim --match-autonomous SECONDS --match-teleop SECONDS), not
this script's. The script starts the match by writing true to
/sim/practice_match/running?, prints the phase and the seconds left in it as
they change, and prints the result when the match ends.

It connects as a console: if it goes away during the match (killed, frozen,
or its connection lost), the server disables the robot. It holds the server
to the same rule: a server that answers nothing for its console timeout
(which it names in its snapshot) after a ping counts as lost, and the script
says so ("the server was silent for N ms") and exits 2. Ctrl-C (or SIGTERM)
cancels the match and disables the robot before the script exits.

Needs Debian's python3-websockets; run it with /usr/bin/python3:

    /usr/bin/python3 examples/practice_match.py --server http://127.0.0.1:5810/
    /usr/bin/python3 examples/practice_match.py --token-file ~/.config/ostrel/token

Exit status: 0 when the match completed, 1 when it ended otherwise (cancelled,
emergency stop, disabled by someone, or a match already running), 2 for a
usage or connection error (the connection lost during the match included,
a silent server too), 130 after Ctrl-C or SIGTERM.
"""

import argparse
import asyncio
import json
import math
import signal
import sys
import urllib.parse

try:
    import websockets
except ImportError:  # pragma: no cover - depends on the machine
    sys.exit("practice_match.py: needs python3-websockets (run it with /usr/bin/python3)")

RUNNING = "/sim/practice_match/running?"
PHASE = "/ostrel/practice_match/phase"
TIME_LEFT = "/ostrel/practice_match/time_left"
RESULT = "/ostrel/practice_match/result"
ENABLED = "/sim/DS_CONTROL/mode/enabled?"

ACK_TIMEOUT_S = 3.0
# How long the host may take to show the start (running? true, or its
# immediate refusal) once the write was acknowledged.
START_TIMEOUT_S = 5.0

EXIT_COMPLETED = 0
EXIT_ENDED = 1
EXIT_ERROR = 2
EXIT_INTERRUPTED = 130

# The heartbeat (docs/protocol.md, Consoles): a ping after QUIET_S without a
# frame; no frame within the console timeout of it means the server is lost.
QUIET_S = 0.15
DEFAULT_CONSOLE_TIMEOUT_MS = 500  # for a server that names none
# A check this late ran after the script itself was held up (stopped,
# starved): it looks again RECHECK_S later, once what waited is read.
LATE_S = 0.1
RECHECK_S = 0.02


ENDPOINT = "/zelto"
DEFAULT_PORT = 5810


def endpoint_url(text):
    """The server's WebSocket endpoint for any way of naming the server.

    http://HOST:PORT/... (the page's URL, as ostrel-sim prints it) means its
    endpoint whatever the path; ws://HOST:PORT takes the endpoint when it has
    no path and keeps any other, so that the server's refusal can be told;
    HOST:PORT (port 5810 when left out) is ws://HOST:PORT; a bare PORT is
    that port on loopback, never a host name to look up.
    """
    if text.isascii() and text.isdigit():
        port = int(text)
        if not 0 < port < 65536:
            raise ValueError(f"port {text} is out of range (1 to 65535)")
        return f"ws://127.0.0.1:{port}{ENDPOINT}"
    bare = "://" not in text
    parts = urllib.parse.urlsplit("ws://" + text if bare else text)
    if bare and parts.hostname and parts.port is None:
        parts = parts._replace(netloc=f"{parts.netloc}:{DEFAULT_PORT}")
    if parts.scheme in ("wss", "https"):
        raise ValueError(f"the server speaks plain ws:// and http:// only, not {parts.scheme}://")
    if parts.scheme not in ("ws", "http") or not parts.hostname:
        raise ValueError(f"expected http://HOST:PORT/, ws://HOST:PORT{ENDPOINT} or HOST:PORT, got {text!r}")
    parts.port  # raises ValueError for a bad port
    path = parts.path
    if parts.scheme == "http" or path in ("", "/"):
        path = ENDPOINT
    query = "" if parts.scheme == "http" else parts.query
    return urllib.parse.urlunsplit(("ws", parts.netloc, path, query, ""))


def refusal(err, url):
    """Why the server declined the WebSocket upgrade, naming its endpoint when the path was wrong."""
    status = getattr(err, "status_code", None)
    if status is None:
        return str(err)
    text = f"the server answered HTTP {status}"
    if status == 404 and urllib.parse.urlsplit(url).path != ENDPOINT:
        parts = urllib.parse.urlsplit(url)
        text += f" to {parts.path}; its endpoint is ws://{parts.netloc}{ENDPOINT}"
    return text


class ConnectionLost(Exception):
    """The connection to the server ended (the reason, when known, in str())."""


def decode(kind, value):
    if kind == "double" and isinstance(value, str):
        return {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}.get(value, value)
    return value


class TableClient:
    """One console connection: a mirror of the table kept up to date from snapshot and updates.

    Each update message is applied whole before anyone waiting is told, so a
    waiter sees the host's entries as they stood together (the host writes
    result, phase and time_left before running? goes false).
    """

    def __init__(self, ws):
        self.ws = ws
        self.table = {}
        self.changed = asyncio.Condition()
        self.updates = asyncio.Queue()  # every update's entries, in order
        self.acks = {}
        self.next_id = 1
        self.closed = False
        self.reader = None
        self.watch = None
        self.heard = asyncio.Event()  # set by every frame from the server
        self.heard_at = 0.0
        self.console_timeout_ms = DEFAULT_CONSOLE_TIMEOUT_MS
        self.lost_reason = None  # why the heartbeat gave the server up

    @classmethod
    async def connect(cls, url, token):
        ws = await websockets.connect(url, open_timeout=5, max_size=1 << 20)
        client = cls(ws)
        # A console: the server pings it (the websockets library answers by
        # itself) and disables the robot when it goes while holding control.
        hello = {"type": "hello", "version": 1, "name": "practice_match.py", "console": True}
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
        timeout = reply.get("console_timeout_ms")
        if isinstance(timeout, int) and not isinstance(timeout, bool) and timeout > 0:
            client.console_timeout_ms = timeout
        client.heard_at = asyncio.get_running_loop().time()
        client.reader = asyncio.create_task(client._read())
        client.watch = asyncio.create_task(client._heartbeat())
        return client

    async def _heartbeat(self):
        """Gives the server up when it answers nothing for its console timeout after a ping.

        Only silence this script was running to see counts: a check that
        comes late looks again a moment later, after what waited is read.
        """
        loop = asyncio.get_running_loop()
        silence = self.console_timeout_ms / 1000
        while not self.closed:
            quiet = loop.time() - self.heard_at
            if quiet < QUIET_S:
                await asyncio.sleep(QUIET_S - quiet)
                continue
            self.heard.clear()
            sent = loop.time()
            try:
                await self.ws.send('{"type":"ping"}')
            except websockets.ConnectionClosed:
                return
            deadline = sent + silence
            rechecked = False
            while not self.heard.is_set() and not self.closed:
                left = deadline - loop.time()
                if left > 0:
                    try:
                        await asyncio.wait_for(self.heard.wait(), left)
                    except asyncio.TimeoutError:
                        pass
                    continue
                if -left > LATE_S and not rechecked:
                    rechecked = True
                    await asyncio.sleep(RECHECK_S)
                    continue
                self.lost_reason = (f"the server was silent for {round((loop.time() - self.heard_at) * 1000)} ms "
                                    f"(its console timeout is {self.console_timeout_ms} ms)")
                # No closing handshake: it would wait for the silent server.
                self.ws.transport.abort()
                return

    async def _read(self):
        try:
            async for raw in self.ws:
                self.heard_at = asyncio.get_running_loop().time()
                self.heard.set()
                msg = json.loads(raw)
                kind = msg.get("type")
                if kind == "update":
                    entries = msg.get("entries", [])
                    for e in entries:
                        self.table[e["key"]] = decode(e["kind"], e["value"])
                    self.updates.put_nowait(entries)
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
                    fut.set_exception(ConnectionLost(self.lost_reason or ""))
            self.updates.put_nowait(None)
            async with self.changed:
                self.changed.notify_all()

    async def set_booleans(self, *pairs):
        """Writes (key, value) pairs in one message; returns the ack once the server has handled them."""
        if self.closed:
            raise ConnectionLost()
        msg_id = self.next_id
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.acks[msg_id] = fut
        entries = [{"key": k, "kind": "boolean", "value": bool(v)} for k, v in pairs]
        try:
            await self.ws.send(json.dumps({"type": "set", "id": msg_id, "entries": entries}))
        except websockets.ConnectionClosed:
            raise ConnectionLost() from None
        return await asyncio.wait_for(fut, ACK_TIMEOUT_S)

    async def next_update(self, timeout=None):
        """The entries of the next update message, or None once the connection is gone."""
        entries = await asyncio.wait_for(self.updates.get(), timeout)
        if entries is None:
            self.updates.put_nowait(None)
        return entries

    async def close(self):
        if self.watch:
            self.watch.cancel()
        await self.ws.close()
        if self.reader:
            await self.reader


def clock(seconds):
    if not isinstance(seconds, (int, float)) or not math.isfinite(seconds) or seconds < 0:
        return "?"
    whole = math.ceil(seconds)
    return f"{whole // 60}:{whole % 60:02d}"


def settled_reasons(ack):
    """The host's corrections of this ack, as lines such as 'running? settled on false: ...'."""
    lines = []
    for e in ack.get("settled", []):
        line = f"{e.get('key')} settled on {json.dumps(e.get('value'))}"
        if e.get("reason"):
            line += f": {e['reason']}"
        lines.append(line)
    return lines


async def follow_match(client):
    """Starts the match and prints it until it ends; returns the exit status."""
    t = client.table
    if RUNNING not in t or PHASE not in t:
        print("practice_match.py: this server runs no practice match", file=sys.stderr)
        return EXIT_ERROR
    if t.get(RUNNING) is True or t.get(PHASE) not in ("idle", None):
        print("stopped: a practice match is already running", flush=True)
        return EXIT_ENDED

    # Only what the server sends from the write on tells how the match goes.
    while not client.updates.empty():
        if client.updates.get_nowait() is None:
            raise ConnectionLost()
    ack = await client.set_booleans((RUNNING, True))
    if ack.get("refused"):
        print("stopped: the server refused to start the match", flush=True)
        return EXIT_ENDED
    for line in settled_reasons(ack):
        print(line, flush=True)

    # The first value of running? that comes back after the write is ours (or
    # the host's answer to it): true while the match runs, false once it has
    # ended (at once, when the host refused to start it).
    loop = asyncio.get_running_loop()
    start_deadline = loop.time() + START_TIMEOUT_S
    started = False
    shown = None
    while True:
        entries = await client.next_update(None if started else max(0.0, start_deadline - loop.time()))
        if entries is None:
            raise ConnectionLost()
        keys = {e["key"] for e in entries}
        if RUNNING in keys:
            if t.get(RUNNING) is True:
                if not started:
                    print("match started", flush=True)
                started = True
            else:
                result = t.get(RESULT) or "cancelled"
                print(f"result: {result}", flush=True)
                return EXIT_COMPLETED if result == "completed" else EXIT_ENDED
        phase, left = t.get(PHASE), t.get(TIME_LEFT)
        if phase in ("autonomous", "teleoperated") and (phase, left) != shown:
            shown = (phase, left)
            print(f"{phase}: {clock(left)} left", flush=True)


async def practice_match(args):
    try:
        token = read_token(args.token_file)
    except OSError as err:
        print(f"practice_match.py: cannot read the token file: {err}", file=sys.stderr)
        return EXIT_ERROR
    url = args.server
    try:
        client = await TableClient.connect(url, token)
    except websockets.InvalidHandshake as err:
        print(f"practice_match.py: cannot connect to {url}: {refusal(err, url)}", file=sys.stderr)
        return EXIT_ERROR
    except (OSError, ConnectionError, asyncio.TimeoutError) as err:
        print(f"practice_match.py: cannot connect to {url}: {err}", file=sys.stderr)
        return EXIT_ERROR
    print(f"connected to {url}", flush=True)

    main = asyncio.current_task()
    loop = asyncio.get_running_loop()
    interrupted = []

    def on_signal(signum):
        # Only the first signal interrupts; later ones must not cut the cancelling short.
        if not interrupted:
            main.cancel()
        interrupted.append(signum)

    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, on_signal, signum)
    try:
        return await follow_match(client)
    except asyncio.TimeoutError:
        print("stopped: the server did not answer in time", flush=True)
        await stop_quietly(client)
        return EXIT_ERROR
    except ConnectionLost:
        why = f": {client.lost_reason}" if client.lost_reason else ""
        print(f"practice_match.py: the connection was lost{why}; the server disables the robot", file=sys.stderr)
        return EXIT_ERROR
    except asyncio.CancelledError:
        if not interrupted:
            raise
        # The handlers stay installed, so another Ctrl-C cannot skip the cancelling.
        task = asyncio.current_task()
        if hasattr(task, "uncancel"):
            task.uncancel()
        ok = await stop_quietly(client)
        print("interrupted: match cancelled, robot disabled" if ok
              else "interrupted: could not confirm the robot is disabled", flush=True)
        return EXIT_INTERRUPTED
    finally:
        await client.close()


async def stop_quietly(client):
    """Cancels the match and disables the robot; returns whether the server confirmed it."""
    try:
        # The ack comes once the plug-in has handled both writes; a write it
        # did not take as written is listed as settled.
        ack = await client.set_booleans((RUNNING, False), (ENABLED, False))
        return not ack.get("refused") and not any(e.get("key") == ENABLED for e in ack.get("settled", []))
    except (ConnectionLost, asyncio.TimeoutError, websockets.ConnectionClosed, OSError):
        return False


def read_token(path):
    if path is None:
        return None
    with open(path, encoding="utf-8") as f:
        return f.read().strip() or None


def server_argument(text):
    try:
        return endpoint_url(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


# Options of earlier versions, when the script kept the time itself.
REMOVED_OPTIONS = ("--auto-seconds", "--teleop-seconds", "--report-every")


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="practice_match.py",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="""\
Start a practice match on the simulated robot (autonomous, then teleoperated,
then disabled) and print its phase and time left until it ends, then the
result. Ctrl-C cancels the match and disables the robot.

The script is a console: when it goes away during the match (killed, frozen,
its connection lost) the simulator disables the robot, and when the server is
silent for its console timeout the script says so and exits 2.

The simulator keeps the time; the phase lengths are its settings:
  ostrel-sim --match-autonomous SECONDS --match-teleop SECONDS""",
        epilog="exit status: 0 the match completed, 1 it ended otherwise, 2 usage or connection error "
               "(the connection lost, a server silent for its console timeout included), 130 interrupted")
    p.add_argument("--server", default="ws://127.0.0.1:5810/zelto", type=server_argument,
                   help="the server: the page's URL as ostrel-sim prints it (http://HOST:PORT/), "
                        "ws://HOST:PORT[/zelto], HOST:PORT or a bare PORT on 127.0.0.1 "
                        "(default: %(default)s)")
    p.add_argument("--token-file", default=None, metavar="PATH",
                   help="file holding the access token, when the server requires one "
                        "(a file, not an argument, so the token never shows in the process list)")
    for arg in argv:
        if arg.split("=", 1)[0] in REMOVED_OPTIONS:
            p.error(f"{arg.split('=', 1)[0]} is gone: the phase lengths are the simulator's settings now "
                    "(ostrel-sim --match-autonomous SECONDS --match-teleop SECONDS)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        return asyncio.run(practice_match(args))
    except KeyboardInterrupt:  # before the match started: nothing was enabled
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
