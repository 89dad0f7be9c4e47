"""The bench's measuring tools, shared by every figure module: a private
sound server and a recorder of what it plays, on the same clock
(CLOCK_MONOTONIC) as the players' own times; CPU and memory of processes
from /proc; runs of tambro-demo (or any player) on a real pseudo-terminal;
the figures' arguments and the form of their numbers."""

import argparse
import array
import bisect
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# pipewire and pipewire-native are the same private PipeWire: the library
# and the players that can are sent to its PulseAudio service, or reach the
# daemon natively (see Server.player_env).
SERVER_SCRIPTS = {
    "pulse": os.path.join(ROOT, "tests", "support", "pulse-server"),
    "pipewire": os.path.join(ROOT, "tests", "support", "pipewire-server"),
    "pipewire-native": os.path.join(ROOT, "tests", "support", "pipewire-server"),
}
# Which server the figures are taken on: bench/run --server sets it.
SERVER_KIND = os.environ.get("TAMBRO_BENCH_SERVER", "pulse")
# The processes that make up each kind of server (pid files in its folder):
# on PipeWire the graph, its session manager and its PulseAudio service.
PIPEWIRE_PIDS = ["pid", "pulse.pid", "wireplumber.pid"]
SERVER_PIDS = {"pulse": ["pid"], "pipewire": PIPEWIRE_PIDS, "pipewire-native": PIPEWIRE_PIDS}
PIPEWIRE_SOCKET = os.path.join("runtime", "pulse", "native")
SERVER_SOCKETS = {"pulse": "native", "pipewire": PIPEWIRE_SOCKET, "pipewire-native": PIPEWIRE_SOCKET}
RATE = 48000
# A sample above this (of 32767) is sound; the fixtures peak at 16384.
THRESHOLD = 300

sys.path.insert(0, os.path.join(ROOT, "tests", "demo"))
from harness import LINE, Config, Run  # noqa: E402,F401 (Config for the figure modules)


class Server:
    """The private sound server (PulseAudio, or PipeWire) with its null sink
    `out`. `env` reaches it by the PulseAudio protocol (PULSE_SERVER: the
    recorder, pactl and the players that speak only that protocol);
    `player_env` is for the library and the players that reach PipeWire
    natively: on pipewire-native it has no PULSE_SERVER and PipeWire's
    runtime folder, elsewhere it is `env`."""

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
        self.player_env = dict(self.env)
        if self.kind == "pipewire-native":
            del self.player_env["PULSE_SERVER"]
            self.player_env["PIPEWIRE_RUNTIME_DIR"] = self.env["XDG_RUNTIME_DIR"]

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


# --- CPU and memory from /proc ------------------------------------------

def thread_cpu(pid):
    """{tid: (name, CPU seconds)} for the process's live threads: scheduler
    run time in nanoseconds, where utime and stime count 10 ms ticks, far
    too coarse for threads that use a few milliseconds a minute."""
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return threads
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended meanwhile
        threads[int(tid)] = (name, ns / 1e9)
    return threads


def process_cpu(pid):
    return sum(seconds for _, seconds in thread_cpu(pid).values())


def cpu_delta(before, after):
    """{tid: (name, seconds)} used between two thread_cpu() snapshots, by
    the threads alive at both."""
    return {tid: (after[tid][0], after[tid][1] - before[tid][1]) for tid in after if tid in before}


def peak_rss_kib(pid):
    """The process image's peak resident memory so far (VmHWM), or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return None


def child_of(pid, timeout=2.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
        except FileNotFoundError:
            return None
        time.sleep(0.001)
    return None


# --- runs on a terminal ---------------------------------------------------

# Lines come every 100 ms: past this, a run is stuck.
LINE_TIMEOUT = 5.0


class MeasuredRun(Run):
    """A Run reaped by wait4, so that its CPU time is known, and watched
    through a pidfd, so that its end is seen the moment it comes."""

    def __init__(self, **kwargs):
        self.rusage = None
        super().__init__(**kwargs)
        self.pidfd = os.pidfd_open(self.pid)

    def poll_exit(self):
        if self.status is None:
            pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status, self.rusage = status, usage
        return self.status

    def __exit__(self, *exc):
        os.close(self.pidfd)
        return super().__exit__(*exc)


class Terminal:
    """Reads what a run shows, noting when each line arrived and when the
    process ended. Reads are kept short and the text is not kept: a player's
    status line can run to megabytes in a minute."""

    def __init__(self, run):
        self.run = run
        self.lines = []        # arrival time of each LINE
        self.bytes = 0
        self.ended_at = None   # CLOCK_MONOTONIC when the process had ended
        self._tail = b""       # a line may be split between two reads
        self.recent = b""      # the last bytes, for an error message

    def pump(self, until=None, timeout=None):
        """Reads until `until()` holds, the deadline `timeout` (seconds from
        now) passes, or the process ends; True if `until()` held."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if until is not None and until():
                return True
            if self.ended_at is not None:
                self._drain()
                return until is not None and until()
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return False
            # Wake at least every 10 ms, for callers that watch the recorder.
            wait = 0.01 if until is not None else left
            ready, _, _ = select.select([self.run.master, self.run.pidfd], [], [],
                                        wait if left is None else min(wait, left))
            now = time.monotonic()
            if self.run.master in ready:
                self._read(now)
            if self.run.pidfd in ready:
                self.ended_at = now
                self.run.poll_exit()

    def sleep(self, seconds):
        self.pump(timeout=seconds)

    def _read(self, now):
        try:
            data = os.read(self.run.master, 65536)
        except OSError:
            return
        self.bytes += len(data)
        joined = self._tail + data
        self.lines.extend([now] * joined.count(LINE))
        self._tail = joined[-(len(LINE) - 1):]
        self.recent = (self.recent + data)[-200:]

    def _drain(self):
        while select.select([self.run.master], [], [], 0.02)[0]:
            self._read(time.monotonic())

    def wait_lines(self, count):
        if not self.pump(lambda: len(self.lines) >= count, LINE_TIMEOUT):
            raise RuntimeError(f"fewer than {count} lines came; the terminal showed {self.recent!r}")

    def wait_end(self, timeout=10.0):
        """When the process ended, or None if it did not within `timeout`."""
        self.pump(lambda: self.ended_at is not None, timeout)
        return self.ended_at


def music_folder(music):
    """A folder holding `music` as the enigma.mp3 the program plays."""
    folder = tempfile.TemporaryDirectory(prefix="tambro-bench-music-")
    if music is not None:
        os.symlink(os.path.abspath(music), os.path.join(folder.name, "enigma.mp3"))
    return folder


# --- arguments ------------------------------------------------------------

def arguments(doc, *, long_files=True, baseline=False):
    """The figure modules' one argument style: the build folder, the long
    music files' folder, --quick, and (for figures that compare the library
    with another build of it) --baseline. The caller adds its own."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="the bench's build folder")
    if long_files:
        parser.add_argument("long_dir", help="the long music files (tools/make-audio --long)")
    parser.add_argument("--quick", action="store_true", help="short runs, for trying the bench out")
    if baseline:
        parser.add_argument("--baseline", metavar="OTHER_BUILD_DIR",
                            help='the library of another build (an earlier commit, say) as "baseline"')
    return parser
