"""What the benchmarks share: a private sound server and a recorder of what
it plays, on the same clock (CLOCK_MONOTONIC) as the players' own times."""

import array
import os
import statistics
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PULSE_SCRIPT = os.path.join(ROOT, "tests", "support", "pulse-server")
RATE = 48000
# A sample above this (of 32767) is sound; the fixtures peak at 16384.
THRESHOLD = 300


class Server:
    """The private PulseAudio server with its null sink `out`."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tambro-bench-")
        subprocess.run([PULSE_SCRIPT, "start", self.dir], check=True)
        self.env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(self.dir, "native"),
                        HOME=os.path.join(self.dir, "home"),
                        XDG_RUNTIME_DIR=os.path.join(self.dir, "runtime"))

    def close(self):
        subprocess.run([PULSE_SCRIPT, "stop", self.dir], check=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Recorder:
    """Records the sink's monitor from construction to stop(), keeping for
    each chunk the time it arrived."""

    def __init__(self, server):
        self.chunks = []  # (arrival time, samples as array('h'))
        self.process = subprocess.Popen(
            ["parec", "-d", "out.monitor", "--raw", "--format=s16le", f"--rate={RATE}",
             "--channels=2", "--latency-msec=5"],
            stdout=subprocess.PIPE, env=server.env)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        time.sleep(0.3)  # until the stream runs

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            data = os.read(fd, 4096)
            if not data:
                return
            now = time.monotonic()
            samples = array.array("h")
            samples.frombytes(data[: len(data) - len(data) % 2])
            self.chunks.append((now, samples))

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.thread.join()

    def _frames(self, after):
        """(time, loud) per frame arriving after `after`: a frame's time is its
        chunk's arrival less the frames that came after it in the chunk."""
        for arrived, samples in list(self.chunks):
            if arrived < after:
                continue
            frames = len(samples) // 2
            for i in range(frames):
                loud = max(abs(samples[2 * i]), abs(samples[2 * i + 1])) > THRESHOLD
                yield arrived - (frames - 1 - i) / RATE, loud

    def onset(self, after):
        """When sound was first heard after `after`, or None."""
        return next((t for t, loud in self._frames(after) if loud), None)

    def last_sound(self, after):
        """When sound was last heard after `after`, or None."""
        last = None
        for t, loud in self._frames(after):
            if loud:
                last = t
        return last


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ms(seconds):
    return None if seconds is None else seconds * 1000.0


def fmt(value, digits=1):
    return "n/a" if value is None else f"{value:.{digits}f}"
