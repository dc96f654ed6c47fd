#!/usr/bin/python3
"""feeder.py: a test client that writes COUNT doubles at RATE Hz for SECONDS, as a robot's telemetry would.

  feeder.py WS_URL PREFIX COUNT RATE SECONDS

Tick i writes PREFIX/j = i + 1000 * j for every j below COUNT, in one set
(or as few as the protocol's 256 entries a set allow), on a fixed schedule (a late tick is sent at once, never skipped). It
prints "feeding" once connected and "fed N" after the server acknowledged
the last tick, N being the number of ticks.
"""
import asyncio
import json
import sys
import time

import websockets

MAX_ENTRIES = 256  # the protocol's entries per set


async def main(url, prefix, count, rate, seconds):
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send(json.dumps({"type": "hello", "version": 1, "name": "feeder"}))
        snapshot = json.loads(await ws.recv())
        if snapshot.get("type") != "snapshot":
            raise SystemExit(f"feeder: no snapshot: {snapshot}")

        acked = asyncio.Event()

        async def read():  # every frame it is sent, so that none pile up; the last set's ack ends it
            async for raw in ws:
                reply = json.loads(raw)
                if reply.get("type") == "ack" and reply.get("id") == 1:
                    acked.set()
                    return

        reader = asyncio.ensure_future(read())
        print("feeding", flush=True)
        ticks = int(round(rate * seconds))
        start = time.monotonic()
        for i in range(ticks):
            delay = start + i / rate - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            entries = [{"key": f"{prefix}/{j}", "kind": "double", "value": float(i + 1000 * j)} for j in range(count)]
            for first in range(0, count, MAX_ENTRIES):
                message = {"type": "set", "entries": entries[first:first + MAX_ENTRIES]}
                if i == ticks - 1 and first + MAX_ENTRIES >= count:
                    message["id"] = 1
                await ws.send(json.dumps(message))
        await asyncio.wait_for(acked.wait(), 10)
        await reader
        print(f"fed {ticks}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])))
