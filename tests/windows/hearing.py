"""What a sink's monitor heard, and where in the tune it was.

Monitor records one sink's monitor with parec, by name, so that it never
follows the default elsewhere, on this machine's clock; a server that dies
ends the recording, and a new Monitor hears the next one. Tune finds where an excerpt of a recording
lies in the tune, by correlating the waveform (decimated to 2205 Hz) with
the tune decoded here by mpg123, then to the sample.
"""
import math
import operator
import os
import subprocess
import threading
import time
from array import array

RATE = 44100
DECIMATION = 20  # to 2205 Hz: the bass, the chords and the melody
WINDOW = RATE // 100  # 10 ms
HEARD = 32768 * 10 ** (-45 / 20)  # a window louder than -45 dBFS RMS has sound


class Monitor:
    def __init__(self, sink, env, wait=10.0):
        """Starts recording SINK's monitor, trying again until the server
        lets it (one may just be starting)."""
        self.sink = sink
        self.chunks = []  # (arrival, bytes)
        deadline = time.monotonic() + wait
        while True:
            self.process = subprocess.Popen(
                ["parec", "--device=" + sink + ".monitor", "--raw", "--format=s16le",
                 "--rate=%d" % RATE, "--channels=1", "--latency-msec=10", "--client-name=tambro-test-monitor"],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            first = self.process.stdout.read1(4096) if self.process.stdout else b""
            if first:
                self.chunks.append((time.monotonic(), first))
                break
            self.process.wait()
            if time.monotonic() > deadline:
                raise RuntimeError("cannot record " + sink + ".monitor")
            time.sleep(0.02)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while data := self.process.stdout.read1(4096):
            self.chunks.append((time.monotonic(), data))

    def wait_for_sound(self, timeout):
        """True once the last 50 ms recorded have sound."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            recent = b"".join(bytes_ for _, bytes_ in self.chunks[-4:])[-2 * WINDOW * 5:]
            samples = array("h", recent[:len(recent) // 2 * 2])
            if samples and math.sqrt(sum(map(operator.mul, samples, samples)) / len(samples)) > HEARD:
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()
        self.thread.join()
        return Recording(self.chunks)


class Recording:
    """Samples on this machine's clock: the monitor's samples come at its
    pace, so sample k was heard at start + k / RATE, where start is the
    earliest that every chunk's arrival allows (a chunk only comes late)."""

    def __init__(self, chunks):
        data = b"".join(bytes_ for _, bytes_ in chunks)
        self.samples = array("h", data[:len(data) // 2 * 2])
        start, count = math.inf, 0
        for arrival, bytes_ in chunks:
            count += len(bytes_) // 2
            start = min(start, arrival - count / RATE)
        self.start = start
        self.end = start + len(self.samples) / RATE
        self.loud = []
        for i in range(0, len(self.samples) - WINDOW + 1, WINDOW):
            window = self.samples[i:i + WINDOW]
            self.loud.append(math.sqrt(sum(map(operator.mul, window, window)) / WINDOW) > HEARD)

    def time_of(self, window):
        return self.start + window * WINDOW / RATE

    def first_heard(self, after=-math.inf):
        for i, loud in enumerate(self.loud):
            if loud and self.time_of(i) >= after:
                return self.time_of(i)
        return None

    def last_heard(self, before=math.inf):
        for i in range(len(self.loud) - 1, -1, -1):
            if self.loud[i] and self.time_of(i + 1) <= before:
                return self.time_of(i + 1)
        return None

    def heard_between(self, begin, end):
        """The seconds of sound between two times."""
        return sum(WINDOW / RATE for i, loud in enumerate(self.loud) if loud and begin <= self.time_of(i) < end)

    def pattern(self, begin, end):
        """Which 10 ms windows between two times had sound: '#' or '.'."""
        return "".join("#" if loud else "." for i, loud in enumerate(self.loud) if begin <= self.time_of(i) < end)

    def excerpt(self, begin, seconds):
        """The samples heard from BEGIN on, for SECONDS."""
        first = int((begin - self.start) * RATE)
        return self.samples[max(first, 0):first + int(seconds * RATE)]


def decimate(samples):
    return [sum(samples[i:i + DECIMATION]) for i in range(0, len(samples) - DECIMATION + 1, DECIMATION)]


class Tune:
    def __init__(self, path):
        raw = subprocess.run(["mpg123", "-q", "-m", "-s", path], capture_output=True, check=True).stdout
        self.samples = decimate(array("h", raw[:len(raw) // 2 * 2]))
        self.rate = RATE / DECIMATION
        self.length = len(self.samples) / self.rate
        self.looped = self.samples + self.samples  # excerpts across the seam

    def find(self, excerpt, near, within):
        """Where in the tune (seconds, 0 <= s < length) EXCERPT, samples at
        RATE, starts, looked for within WITHIN seconds of NEAR, and how well
        it matched (the normalised correlation, 1 at best).

        Found at the decimated rate first, then to the sample: a sum of
        DECIMATION samples keeps the tune's brighter parts only as they
        fall on its grid, so that an excerpt decimated a few samples off
        the tune's grid may match its own place at 0.5 (half a step off,
        on a bright passage), or a like place a beat away better. So the
        coarse place is the best of four offsets of the excerpt, and the
        excerpt decimated from each offset in turn, around it, finds the
        one on the grid."""
        if len(excerpt) < DECIMATION:
            return None, 0.0
        # A quarter step off the grid at most, for the coarse place.
        coarse = max((self._best(decimate(excerpt[offset:]), int(near * self.rate), int(within * self.rate))
                      for offset in range(0, DECIMATION, DECIMATION // 4)), key=lambda found: found[1])[0]
        best, where = -1.0, 0
        for offset in range(DECIMATION):
            lag, score = self._best(decimate(excerpt[offset:]), coarse, 2)
            if score > best:
                best, where = score, lag * DECIMATION - offset
        return (where / RATE) % self.length, best

    def _best(self, decimated, middle, span):
        """The lag within SPAN of MIDDLE (both decimated samples) at which
        DECIMATED matches the tune best, and how well."""
        n = len(decimated)
        norm = math.sqrt(sum(map(operator.mul, decimated, decimated))) or 1.0
        size = len(self.samples)
        best, where = -1.0, middle
        for lag in range(middle - min(span, size // 2), middle + min(span, size // 2) + 1):
            segment = self.looped[lag % size:lag % size + n]
            energy = math.sqrt(sum(map(operator.mul, segment, segment))) or 1.0
            score = sum(map(operator.mul, decimated, segment)) / (norm * energy)
            if score > best:
                best, where = score, lag
        return where, best

    def distance(self, a, b):
        """b - a on the tune's circle, between -length/2 and length/2."""
        d = (b - a) % self.length
        return d - self.length if d > self.length / 2 else d
