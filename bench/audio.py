"""What the benchmarks share: a private sound server and a recorder of what
it plays, on the same clock (CLOCK_MONOTONIC) as the players' own times."""

import array
import bisect
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER_SCRIPTS = {
    "pulse": os.path.join(ROOT, "tests", "support", "pulse-server"),
    "pipewire": os.path.join(ROOT, "tests", "support", "pipewire-server"),
}
# Which server the figures are taken on: bench/run --server sets it.
SERVER_KIND = os.environ.get("TAMBRO_BENCH_SERVER", "pulse")
# The processes that make up each kind of server (pid files in its folder):
# on PipeWire the graph, its session manager and its PulseAudio service.
SERVER_PIDS = {"pulse": ["pid"], "pipewire": ["pid", "pulse.pid", "wireplumber.pid"]}
SERVER_SOCKETS = {"pulse": "native", "pipewire": os.path.join("runtime", "pulse", "native")}
RATE = 48000
# A sample above this (of 32767) is sound; the fixtures peak at 16384.
THRESHOLD = 300


class Server:
    """The private sound server (PulseAudio, or PipeWire's PulseAudio
    service) with its null sink `out`."""

    def __init__(self, rate=48000, keeper=True, kind=None):
        self.kind = kind or SERVER_KIND
        self.script = SERVER_SCRIPTS[self.kind]
        self.dir = tempfile.mkdtemp(prefix="tambro-bench-")
        # Its "ready" line to stderr: stdout is for the figures.
        subprocess.run([self.script, "start", self.dir], check=True, stdout=sys.stderr,
                       env=dict(os.environ, TAMBRO_SINK_RATE=str(rate), TAMBRO_KEEPER="1" if keeper else "0"))
        self.env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(self.dir, SERVER_SOCKETS[self.kind]),
                        HOME=os.path.join(self.dir, "home"),
                        XDG_CONFIG_HOME=os.path.join(self.dir, "home", ".config"),
                        XDG_RUNTIME_DIR=os.path.join(self.dir, "runtime"))

    def pids(self):
        """The server's processes (not the keeper stream)."""
        pids = []
        for name in SERVER_PIDS[self.kind]:
            with open(os.path.join(self.dir, name)) as f:
                pids.append(int(f.read()))
        return pids

    def cpu_seconds(self):
        """The server processes' CPU time so far."""
        total = 0.0
        for pid in self.pids():
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return total

    def close(self):
        subprocess.run([self.script, "stop", self.dir], check=True, stdout=sys.stderr)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Recorder:
    """Records the sink's monitor from construction to stop(), keeping for
    each chunk the time it arrived."""

    def __init__(self, server):
        self.chunks = []  # (arrival time, samples as array('h')), in arrival order
        self.process = subprocess.Popen(
            ["parec", "-d", "out.monitor", "--raw", "--format=s16le", f"--rate={RATE}",
             "--channels=2", "--latency-msec=5"],
            stdout=subprocess.PIPE, env=server.env)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        time.sleep(0.3)  # until the stream runs

    def _read(self):
        fd = self.process.stdout.fileno()
        rest = b""  # a read may end inside a frame; the frame goes with the next
        while True:
            data = os.read(fd, 4096)
            if not data:
                return
            now = time.monotonic()
            data = rest + data
            whole = len(data) - len(data) % 4
            rest = data[whole:]
            samples = array.array("h")
            samples.frombytes(data[:whole])
            self.chunks.append((now, samples))

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.thread.join()

    def forget(self, before):
        """Drops what arrived before `before`: a long run need not keep it."""
        index = bisect.bisect_left(self.chunks, before, key=lambda chunk: chunk[0])
        del self.chunks[:index]

    def _after(self, after, before=None):
        chunks = self.chunks[:]  # the reader appends meanwhile
        end = len(chunks) if before is None else bisect.bisect_left(chunks, before, key=lambda chunk: chunk[0])
        return chunks[bisect.bisect_left(chunks, after, key=lambda chunk: chunk[0]):end]

    @staticmethod
    def _loud(samples):
        # min and max run in C: only a loud chunk is looked at frame by frame.
        return len(samples) > 0 and (max(samples) > THRESHOLD or min(samples) < -THRESHOLD)

    @staticmethod
    def _frame_time(arrived, samples, sample_index):
        """A frame's time is its chunk's arrival less the frames that came
        after it in the chunk."""
        frames = len(samples) // 2
        return arrived - (frames - 1 - sample_index // 2) / RATE

    def onset(self, after, before=None):
        """When sound was first heard after `after` (and before `before`),
        or None."""
        for arrived, samples in self._after(after, before):
            if self._loud(samples):
                i = next(i for i, s in enumerate(samples) if abs(s) > THRESHOLD)
                return self._frame_time(arrived, samples, i)
        return None

    def last_sound(self, after, before=None):
        """When sound was last heard after `after` (and before `before`, when
        something else plays next), or None."""
        for arrived, samples in reversed(self._after(after, before)):
            if self._loud(samples):
                i = next(i for i in range(len(samples) - 1, -1, -1) if abs(samples[i]) > THRESHOLD)
                return self._frame_time(arrived, samples, i)
        return None

    def heard_share(self, start, end):
        """The share of the time from `start` to `end` in which sound was
        heard, by chunks: about 1.0 for a player that plays throughout."""
        chunks = self._after(start, end)
        if not chunks:
            return 0.0
        loud = sum(len(samples) for _, samples in chunks if self._loud(samples))
        return loud / sum(len(samples) for _, samples in chunks)


def under_time(argv, report):
    """`argv` run under GNU time, which writes the command's peak resident
    memory (KiB) to `report`. A child of Python reports Python's peak in its
    own ru_maxrss (the kernel keeps the larger of the images before and after
    exec); GNU time forks a small process for the command instead."""
    return ["/usr/bin/time", "-f", "%M", "-o", report, "--"] + list(argv)


def peak_kib(report):
    """The peak memory that under_time() wrote; its last line, after any
    note on how the command ended."""
    with open(report) as f:
        return int(f.read().split()[-1])


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ms(seconds):
    return None if seconds is None else seconds * 1000.0


def fmt(value, digits=1):
    return "n/a" if value is None else f"{value:.{digits}f}"
