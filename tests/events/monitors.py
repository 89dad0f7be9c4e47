"""What the sinks played, heard through `tambro-listen --monitors`: each
monitor is recorded by a stream that never follows anything and is opened
again whenever its sink or the server comes back. Times are CLOCK_MONOTONIC
(time.monotonic()), each frame dated back from its fragment's arrival.

The sweep fixture tells where in the file a sound is: its left channel rises
linearly in pitch, so a pitch measured over a few tens of milliseconds is a
place in the file (see place())."""

import array
import struct
import subprocess
import threading
import time

RATE = 48000
# A sample above this (of 32767) is sound; the fixtures peak at 16384.
THRESHOLD = 300
RECORD = struct.Struct("=cBHIq")

# The sweep fixture (tests/fixtures/README.md): 200 Hz to 2200 Hz on the left
# over 10 s, then again from the start.
SWEEP_SECONDS, SWEEP_LOW, SWEEP_HIGH = 10.0, 200.0, 2200.0
# Long enough for a dozen periods at the lowest pitch, short enough that
# the pitch moves little within it.
PLACE_WINDOW = 0.05


class Chunk:
    __slots__ = ("source", "end", "samples")

    def __init__(self, source, end, samples):
        self.source, self.end, self.samples = source, end, samples

    @property
    def frames(self):
        return len(self.samples) // 2

    @property
    def start(self):
        return self.end - self.frames / RATE

    def frame_time(self, frame):
        """When a frame played: the arrival less the frames after it."""
        return self.end - (self.frames - 1 - frame) / RATE

    def loud(self):
        s = self.samples
        return len(s) > 0 and (max(s) > THRESHOLD or min(s) < -THRESHOLD)


class Monitors:
    """Records the named monitors from construction to stop()."""

    def __init__(self, listen, sources, env):
        self.sources = list(sources)
        self.chunks = []   # Chunk, in arrival order
        self.events = []   # (time, "ready" or "lost", source name)
        self.lock = threading.Lock()
        self.process = subprocess.Popen([listen, "--monitors", *self.sources], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        out = self.process.stdout
        while True:
            header = out.read(RECORD.size)
            if len(header) < RECORD.size:
                return
            kind, source, _, frames, ns = RECORD.unpack(header)
            name = self.sources[source]
            samples = array.array("h")
            if frames:
                samples.frombytes(out.read(frames * 4))
            with self.lock:
                if kind == b"D":
                    self.chunks.append(Chunk(name, ns / 1e9, samples))
                else:
                    self.events.append((ns / 1e9, "ready" if kind == b"R" else "lost", name))

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.thread.join(timeout=5)
        self.process.stdout.close()

    # --- what was heard ---------------------------------------------------

    def ready_after(self, after, source=None, timeout=10.0):
        """When a stream (of `source`, or any) was next ready after `after`:
        its sink answering; None if not within `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                for when, kind, name in self.events:
                    if when >= after and kind == "ready" and source in (None, name):
                        return when
            if time.monotonic() > deadline:
                return None
            time.sleep(0.01)

    def flowing_after(self, after, source, timeout=10.0):
        """When sound (or silence) of `source` first arrived after `after`: its
        sink answering. A null sink that has just been made first renders up
        to 2 s ahead while no stream asks for less, and holds everything new
        back meanwhile, so a stream that is ready may hear nothing for that
        long; None if nothing within `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                for chunk in self.chunks:
                    if chunk.end >= after and chunk.source == source:
                        return chunk.end
            if time.monotonic() > deadline:
                return None
            time.sleep(0.01)

    def ready(self, source):
        """Whether the stream of `source` is recording now."""
        with self.lock:
            states = [kind for _, kind, name in self.events if name == source]
        return bool(states) and states[-1] == "ready"

    def _chunks(self, after, before=None, source=None):
        with self.lock:
            chunks = list(self.chunks)
        return [c for c in chunks if c.end >= after and (before is None or c.start < before)
                and source in (None, c.source)]

    def onset(self, after, before=None, source=None):
        """When sound was first heard after `after`, and on which monitor."""
        for chunk in self._chunks(after, before, source):
            if chunk.loud():
                for i in range(0, len(chunk.samples), 2):
                    t = chunk.frame_time(i // 2)
                    if t >= after and (abs(chunk.samples[i]) > THRESHOLD or abs(chunk.samples[i + 1]) > THRESHOLD):
                        return t, chunk.source
        return None

    def last_sound(self, after, before, source=None):
        """When sound was last heard between `after` and `before`."""
        for chunk in reversed(self._chunks(after, before, source)):
            if chunk.loud():
                for i in range(len(chunk.samples) - 2, -1, -2):
                    t = chunk.frame_time(i // 2)
                    if t < before and (abs(chunk.samples[i]) > THRESHOLD or abs(chunk.samples[i + 1]) > THRESHOLD):
                        return t, chunk.source
        return None

    def left(self, source, start, end):
        """The left channel of `source` from `start` to `end`, with the time
        of its first frame; frames not recorded are left out."""
        samples, first = [], None
        for chunk in self._chunks(start, end, source):
            for i in range(chunk.frames):
                t = chunk.frame_time(i)
                if start <= t < end:
                    if first is None:
                        first = t
                    samples.append(chunk.samples[2 * i])
        return first, samples

    def longest_gap(self, start, end):
        """The longest stretch without sound on every monitor, from `start`
        to `end`, in seconds: a 5 ms fragment at a time."""
        loud = sorted((c.start, c.end) for c in self._chunks(start, end) if c.loud())
        longest, heard_until = 0.0, start
        for begin, finish in loud:
            longest = max(longest, begin - heard_until)
            heard_until = max(heard_until, finish)
        return max(longest, end - heard_until)

    def _left_from(self, source, at, frames, backwards=False):
        """`frames` left samples of `source` in the order it recorded them,
        from the first frame heard at `at` or later (or backwards from the last
        one before it): by order, not by arrival, so that a burst of sound
        that a sink let out at once reads as it was played."""
        chunks = self._chunks(0, None, source)
        if backwards:
            chunks.reverse()
        taken = []
        for chunk in chunks:
            indices = range(chunk.frames - 1, -1, -1) if backwards else range(chunk.frames)
            for i in indices:
                if taken or (chunk.frame_time(i) < at if backwards else chunk.frame_time(i) >= at):
                    taken.append(chunk.samples[2 * i])
                    if len(taken) == frames:
                        return taken[::-1] if backwards else taken
        return None

    def place(self, source, start, skip=0.02):
        """Where in the sweep the sound heard on `source` from `start` is, in
        seconds into the file, at `start`: read from the sound that follows,
        `skip` seconds clear of it (an onset's first fragment); None if that
        is not the sweep."""
        skipped = round(skip * RATE)
        samples = self._left_from(source, start, skipped + round(PLACE_WINDOW * RATE))
        return None if samples is None else _sweep_place(samples[skipped:], -(skip + PLACE_WINDOW / 2))

    def place_before(self, source, end):
        """Where in the sweep the sound heard on `source` just before `end`
        was, at its end."""
        samples = self._left_from(source, end, round(PLACE_WINDOW * RATE), backwards=True)
        return None if samples is None else _sweep_place(samples, PLACE_WINDOW / 2)


def _sweep_place(samples, offset):
    """The place in the sweep of the middle of `samples`, moved by `offset`
    seconds."""
    pitch = pitch_hz(samples)
    if pitch is None or not SWEEP_LOW - 20 <= pitch <= SWEEP_HIGH + 20:
        return None
    at_middle = (pitch - SWEEP_LOW) / (SWEEP_HIGH - SWEEP_LOW) * SWEEP_SECONDS
    return (at_middle + offset) % SWEEP_SECONDS


def pitch_hz(samples):
    """The pitch of a sine from its rising zero crossings, placed between
    samples; None for fewer than three crossings."""
    crossings = []
    for i in range(1, len(samples)):
        a, b = samples[i - 1], samples[i]
        if a < 0 <= b and b - a > THRESHOLD / 4:
            crossings.append(i - 1 + (-a) / (b - a))
    if len(crossings) < 3:
        return None
    return (len(crossings) - 1) * RATE / (crossings[-1] - crossings[0])


def place_error(before, after):
    """How far `after` is from `before` in the looping sweep, in seconds,
    from -5 s to 5 s: positive where the sound skipped ahead."""
    return (after - before + SWEEP_SECONDS / 2) % SWEEP_SECONDS - SWEEP_SECONDS / 2
