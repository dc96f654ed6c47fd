#!/usr/bin/python3
"""scripts/run.sh as a newcomer starts it: the simulator with its plug-ins,
then a ready banner with the page's URL, the WebSocket URL and two commands
to try, and a clean stop on SIGTERM. It runs from the tests' build folder
(DRIVORA_RUN_BUILD_DIR), so it builds nothing."""
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_e2e as e2e  # noqa: E402  (the scripts' shared main)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TIMEOUT = 20.0


def start(args, cwd=None):
    env = dict(os.environ, DRIVORA_RUN_BUILD_DIR=os.path.abspath(e2e.ARGS.build))
    return subprocess.Popen([os.path.abspath(os.path.join(ROOT, "scripts", "run.sh"))] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd)


def read_banner(proc):
    out = b""
    deadline = time.monotonic() + TIMEOUT
    while b"Ctrl-C stops the simulator." not in out and time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
    return out.decode()


def stop(proc):
    """SIGTERM, then the exit status and what it wrote on stderr."""
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise
    finally:
        proc.stdout.close()
    with proc.stderr:
        return code, proc.stderr.read().decode()


class RunScript(unittest.TestCase):
    def test_from_another_folder_paths_are_the_callers_and_the_banner_works_anywhere(self):
        with tempfile.TemporaryDirectory() as caller:
            with open(os.path.join(caller, "tok.txt"), "w") as f:
                f.write("run-script-token\n")
            proc = start(["--listen", "127.0.0.1:0", "--quiet", "--token-file", "tok.txt"], cwd=caller)
            try:
                text = read_banner(proc)
                zelto = re.search(r"next +(\S*zelto) --server (\S+) --token-file (\S+) watch", text)
                self.assertIsNotNone(zelto, text)
                self.assertTrue(os.path.isabs(zelto.group(1)) and os.access(zelto.group(1), os.X_OK), text)
                self.assertEqual(zelto.group(3), os.path.join(caller, "tok.txt"))
                script = re.search(r"python3 (\S+practice_match\.py) --server", text)
                self.assertIsNotNone(script, text)
                self.assertTrue(os.path.isabs(script.group(1)) and os.path.exists(script.group(1)), text)
                # The command as the banner gives it, from yet another folder.
                got = subprocess.run([zelto.group(1), "--server", zelto.group(2), "--token-file", zelto.group(3),
                                      "get", "--raw", "/ostrel/practice_match/phase"],
                                     cwd="/", capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual((got.returncode, got.stdout.strip()), (0, "idle"), got.stderr)
            finally:
                code, err = stop(proc)
            self.assertEqual(code, 0, err)

    def test_it_says_where_it_listens_and_what_to_try(self):
        proc = start(["--listen", "127.0.0.1:0", "--quiet"])
        try:
            text = read_banner(proc)
            self.assertIn("DriverStationZelto Initialized!", text)
            self.assertIn("Joysticks Initialized!", text)
            self.assertIn("RobotProgram Initialized!", text)
            page = re.search(r"page +(http://127\.0\.0\.1:(\d+)/)", text)
            self.assertIsNotNone(page, text)
            port = page.group(2)
            self.assertIn("WebSocket  ws://127.0.0.1:%s/zelto" % port, text)
            self.assertRegex(text, r"next +\S*zelto --server %s watch" % re.escape(page.group(1)))
            self.assertIn("examples/practice_match.py --server %s" % page.group(1), text)
        finally:
            code, err = stop(proc)
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    e2e.main("build")
