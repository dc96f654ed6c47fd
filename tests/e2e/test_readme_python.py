#!/usr/bin/python3
"""The README's Python example, as a reader would paste it, against the host.

It is taken from the README itself (the block after "### From Python"), so
the test fails when the text and the system part ways. Only the address is
changed, to the host started here on a free port. It must connect, write
"enabled?", report the ack and the update, and say what the entry ended at:
true normally, false (the plug-in's correction) under the emergency stop.
"""
import asyncio
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_e2e as e2e  # noqa: E402  (the Sim and Peer helpers)
from test_e2e import DS, TIMEOUT, Peer, Sim, run  # noqa: E402

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
ENABLED = DS + "mode/enabled?"
ESTOP = DS + "mode/estop?"


def readme_example():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("### From Python", 1)
    if len(section) != 2:
        raise AssertionError("the README has no \"### From Python\" section")
    block = re.search(r"```python\n(.*?)```", section[1], re.S)
    if not block:
        raise AssertionError("the README's Python section has no python block")
    return block.group(1)


class ReadmePython(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        source = readme_example()
        self.assertIn("ws://127.0.0.1:5810/zelto", source, "the example no longer names the default address")
        fd, self.script = tempfile.mkstemp(prefix="zelto-readme-", suffix=".py")
        with os.fdopen(fd, "w") as f:
            f.write(source.replace("ws://127.0.0.1:5810/zelto", self.sim.url))

    def tearDown(self):
        os.unlink(self.script)
        self.sim.stop()

    def run_example(self):
        # The interpreter the example names on its first line.
        done = subprocess.run(["/usr/bin/python3", self.script], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_it_prints_what_it_did(self):
        out = self.run_example()
        self.assertRegex(out, r"connected: \d+ entries")
        self.assertIn("ack: 1 applied, settled on True", out)
        self.assertIn("done: %s is True" % ENABLED, out)

    def test_it_reports_the_plug_ins_correction(self):
        async def engage():
            peer = await Peer.open(self.sim.url)
            await peer.set(ESTOP, "boolean", True)
            self.assertTrue(await peer.pump_until(lambda p: p.value(ESTOP) is True))

        run(engage())
        out = self.run_example()
        self.assertIn("settled on False", out)
        self.assertIn("done: %s is False" % ENABLED, out)


if __name__ == "__main__":
    e2e.main("sim", "plugin")
