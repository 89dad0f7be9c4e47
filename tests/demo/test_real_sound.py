"""tambro-demo with the real sound library, on the private sound server
whose sink "out" the test records through its monitor: the tune is heard
while the lines run, and a key still ends the run normally.

    PULSE_SERVER=... python3 test_real_sound.py --demo PATH --music FILE [unittest args]
"""

import argparse
import array
import math
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from emulator import Emulator
from harness import LINE, REPORT, Config, Run, assert_left_clean, describe, exited, folder_with_tune, function_at

RATE = 48000
CHANNELS = 2
WINDOW = RATE // 10 * CHANNELS   # samples in 100 ms
# A null sink's monitor is exact zeros when nothing plays; a tune played at its
# own level is far above this.
HEARD_RMS = 300


class Recorder:
    """Records the sink's monitor as 16-bit stereo while the test runs."""

    def __init__(self):
        self.data = bytearray()
        self.process = subprocess.Popen(
            ["parec", "-d", "out.monitor", "--raw", "--format=s16le", f"--rate={RATE}",
             f"--channels={CHANNELS}", "--latency-msec=10"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        os.set_blocking(self.process.stdout.fileno(), False)

    def collect(self):
        while True:
            ready, _, _ = select.select([self.process.stdout], [], [], 0)
            if not ready:
                return
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return
            self.data += chunk

    def window_levels(self, start=0):
        """RMS of each 100 ms window, from byte offset `start`."""
        whole = len(self.data[start:]) // 2 * 2
        samples = array.array("h", bytes(self.data[start:start + whole]))
        levels = []
        for i in range(0, len(samples) - WINDOW + 1, WINDOW):
            window = samples[i:i + WINDOW]
            levels.append(math.sqrt(sum(s * s for s in window) / len(window)))
        return levels

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=5)
        self.process.stdout.close()


class RealSound(unittest.TestCase):

    def test_tune_is_heard_while_the_lines_run_and_a_key_ends_it(self):
        self.assertIn("PULSE_SERVER", os.environ, "the test runs on the private sound server")
        recorder = Recorder()
        self.addCleanup(recorder.stop)
        folder = folder_with_tune(self, "tambro-demo-music-")
        with Run(double=False, cwd=folder) as run:
            run.wait_for_lines(1)
            started = len(recorder.data)
            end = time.monotonic() + 3.0
            while time.monotonic() < end:
                run.pump(0.02)
                recorder.collect()
            self.assertTrue(run.running())
            levels = recorder.window_levels(started)
            self.assertGreater(len(levels), 20, "the monitor recorded too little")
            loud = [level for level in levels if level > HEARD_RMS]
            # Most of the run is sound: a tune has rests, but not many.
            self.assertGreater(len(loud), len(levels) // 2,
                               f"levels heard: {[round(level) for level in levels]}")

            run.send(b"q")
            self.assertEqual(describe(run.wait_exit()), exited(0))
            assert_left_clean(self, run)
            self.assertGreaterEqual(run.tty_lines(), 25)

    def test_without_sound_the_lines_still_run_and_a_key_ends_it(self):
        # No music file; then no sound server and no sound card at all.
        # The output modules that fail to open leave a few small allocations
        # in code unloaded before a sanitizer's leak check could name it.
        no_output = {"PULSE_SERVER": "unix:/nonexistent/native", "PIPEWIRE_RUNTIME_DIR": "/nonexistent",
                     "ALSA_CONFIG_PATH": os.path.join(os.path.dirname(__file__), "..", "sound", "empty-alsa.conf"),
                     "ASAN_OPTIONS": "detect_leaks=0"}
        folder = tempfile.TemporaryDirectory(prefix="tambro-demo-silent-")
        self.addCleanup(folder.cleanup)
        with_music = folder_with_tune(self, "tambro-demo-silent-music-")
        for name, env, cwd in (("no music file", {}, folder.name), ("no sound output", no_output, with_music)):
            with self.subTest(name), Run(double=False, cwd=cwd, env=env) as run:
                run.wait_for_lines(3)
                run.send(b"q")
                self.assertEqual(describe(run.wait_exit()), exited(0))
                self.assertEqual(run.output.replace(LINE, b"").strip(b"\r\n"), b"")
                assert_left_clean(self, run, unread=False)


class LibraryThreadFaults(unittest.TestCase):
    """A fault on the thread the library starts to play: the test build of
    the library (tests/thread_fault/) faults there as asked, and the run
    still ends with one report, exit code 4 and the terminal given back."""

    fault_dir = None

    def test_each_fault_on_the_playing_thread_is_reported(self):
        self.assertIn("PULSE_SERVER", os.environ, "the playing thread needs an output")
        library = os.path.join(self.fault_dir, "libtambro.so.1")
        folder = folder_with_tune(self, "tambro-demo-thread-fault-")
        cases = [
            # fault, error number, function the place names
            ("stack", 202, "recurse"),
            ("segv", 216, "fault_segv"),
        ]
        for kind, number, function in cases:
            env = {"LD_LIBRARY_PATH": self.fault_dir, "TAMBRO_THREAD_FAULT": kind,
                   "TAMBRO_THREAD_FAULT_DELAY": "300"}
            with self.subTest(fault=kind), Run(double=False, stdout="file", cwd=folder, env=env) as run:
                self.assertEqual(describe(run.wait_exit()), exited(4))
                data = run.stdout_bytes()
                reports = REPORT.findall(data)
                self.assertEqual(len(reports), 1, data[-200:])
                self.assertEqual(int(reports[0][0]), number)
                self.assertIn(function, function_at(library, reports[0][1].decode()))
                report = REPORT.search(data)
                self.assertEqual(data[report.end():], b"", "output after the report")
                self.assertGreaterEqual(data.count(LINE), 1, "the lines ran before the fault")
                assert_left_clean(self, run)


class StuckCard(unittest.TestCase):
    """No sound server, and ALSA's default device the test card of
    tests/alsa_device/ (its control file in TAMBRO_TEST_CARD), which stops
    taking sound a second in: its writes block for good. A key still ends
    the run at once, normally."""

    def control(self, text):
        folder = os.environ["TAMBRO_TEST_CARD"]
        with open(os.path.join(folder, "control.next"), "w") as f:
            f.write(text)
        os.replace(os.path.join(folder, "control.next"), os.path.join(folder, "control"))

    def events(self):
        with open(os.path.join(os.environ["TAMBRO_TEST_CARD"], "events")) as f:
            return [line.split()[1:] for line in f if line.endswith("\n")]

    def test_a_key_ends_the_run_while_the_cards_writes_block(self):
        self.assertIn("TAMBRO_TEST_CARD", os.environ, "the test runs on the test card")
        self.control("")
        self.addCleanup(self.control, "")
        open(os.path.join(os.environ["TAMBRO_TEST_CARD"], "events"), "w").close()
        folder = folder_with_tune(self, "tambro-demo-stuck-card-")
        with Run(double=False, cwd=folder) as run:
            run.wait_for_lines(1)
            started = time.monotonic()
            run.pump(1.0)
            self.control("block writei\n")
            run.pump(started + 3.0 - time.monotonic())
            self.assertIn(["play"], [e[:1] for e in self.events()], "the card played nothing")
            self.assertIn(["block", "writei"], self.events(), "the card's writes did not block")
            lines = run.tty_lines()
            key = time.monotonic()
            run.send(b"q")
            self.assertEqual(describe(run.wait_exit()), exited(0))
            took = time.monotonic() - key
            self.assertLess(took, 0.5, "the run ended late after the key")
            self.assertGreater(lines, 20, "the lines stopped while the card's writes blocked")
            assert_left_clean(self, run)


class Memcheck(unittest.TestCase):
    """A whole run, sound included, under valgrind's memcheck."""


    def test_a_whole_run_has_no_error(self):
        valgrind = shutil.which("valgrind")
        self.assertIsNotNone(valgrind, "valgrind is installed by tools/setup test")
        folder = folder_with_tune(self, "tambro-demo-memcheck-")
        log = os.path.join(folder, "memcheck.log")
        wrapper = [valgrind, "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                   "--errors-for-leak-kinds=definite", "--track-fds=no", f"--log-file={log}"]
        with Run(double=False, cwd=folder, wrapper=wrapper) as run:
            run.wait_for_lines(10, timeout=60)
            run.send(b"q")
            status = run.wait_exit(timeout=60)
            with open(log) as f:
                report = f.read()
            self.assertEqual(describe(status), exited(0), report)
            self.assertIn("ERROR SUMMARY: 0 errors", report)
            assert_left_clean(self, run, unread=False, stderr=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--demo", required=True)
    parser.add_argument("--music", required=True)
    parser.add_argument("--double-dir")
    parser.add_argument("--addr2line", default="addr2line")
    parser.add_argument("--emulator", default="", help="the command a foreign build runs under")
    parser.add_argument("--thread-fault-dir")
    args, rest = parser.parse_known_args()
    Config.demo = os.path.abspath(args.demo)
    Config.addr2line = args.addr2line
    Emulator.set(args.emulator)
    Config.music = os.path.abspath(args.music)
    if args.thread_fault_dir:
        LibraryThreadFaults.fault_dir = os.path.abspath(args.thread_fault_dir)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
