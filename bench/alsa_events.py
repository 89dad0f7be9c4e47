#!/usr/bin/env python3
"""What a failing card does to the ALSA output's sound: the tests' card
(tests/alsa_device/, as ALSA's only device, no sound server) made to
underrun, suspend and resume, suspend where it cannot resume, go for a
second and come back, and hang for a second in a writei, a drop or a close,
while tambro_calls plays the stepped tone on a loop. Each event three
times as it is, three times with a Play during it and three with a Free
during it. For each: the time from the card answering again to sound, the
place the sound went on at less where it was last heard (from the frames
the card played, which are the decoder's own, sample for sample), the
process's CPU while it waited, and how long the Play and the Free took.

  alsa_events.py BUILD_DIR [--runs N] [--quick]

BUILD_DIR holds tambro_calls and the card's plugin (the targets
tambro_calls and tambro_alsa_device; bench/run alsa_events builds them).
"""

import os
import queue
import subprocess
import sys
import threading
import time

from measure import ROOT, arguments, fmt, median, thread_cpu

STEPS = os.path.join(ROOT, "tests", "fixtures", "steps-44100-stereo.mp3")
RATE = 44100
FRAME_BYTES = 4  # S16_LE stereo: what the library writes for this file, and the card takes as it is
LOOP = 88200  # the tone's four half-second steps, checked against the reference run
PLUGIN = os.path.join("tests", "alsa_device", "libasound_module_pcm_tambro_test.so")
CONFIG = """pcm_type.tambro_test {{
    lib "{plugin}"
}}
pcm.!default {{
    type tambro_test
    control "{folder}/control"
    events "{folder}/events"
    played "{folder}/played"
}}
"""

# How long the sound plays before the event, how long a card stays failed,
# and how long the sound is heard after it answers.
BEFORE = 0.8
OUT = 1.0
AFTER = 0.6
# The Play during an event starts here, far from where the old sound is then
# (1.3 s in, or 0.8 s for an underrun).
KEY_START_MS = 250


class Event:
    def __init__(self, name, fault, *, out=OUT, resume=True, answer=None, call=None):
        self.name = name
        self.fault = fault  # the control file's lines while it lasts
        self.out = out  # 0: it is over as soon as it happens
        self.resume = resume
        # The card's event whose time is its answer; None: the moment the
        # control file gives the card back.
        self.answer = answer
        self.call = call  # the call blocked, if any: the library may never make it


EVENTS = [
    Event("underrun", ["xrun 1"], out=0, answer="xrun"),
    Event("suspended 1 s, resumed", ["suspended"]),
    Event("suspended 1 s, no resume", ["suspended"], resume=False),
    Event("unplugged 1 s, back", ["gone"]),
    Event("writei blocked 1 s", ["block writei"], answer="release", call="writei"),
    Event("drop blocked 1 s", ["block drop"], answer="release", call="drop"),
    Event("close blocked 1 s", ["block close"], answer="release", call="close"),
]
KEYS = [None, "play", "free"]


class Card:
    """The tests' card, its files in `folder`: commands written to its
    control file as a whole (a new file renamed over the old, which it reads
    at once), its events and the frames it played read back."""

    def __init__(self, folder, plugin):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.config = os.path.join(folder, "alsa.conf")
        with open(self.config, "w") as out:
            out.write(CONFIG.format(plugin=plugin, folder=folder))

    def command(self, lines):
        """The card as `lines` say, from now; the moment it was told."""
        path = os.path.join(self.folder, "control")
        with open(path + ".next", "w") as out:
            out.write("".join(line + "\n" for line in lines))
        told = time.monotonic()
        os.replace(path + ".next", path)
        return told

    def reset(self, lines):
        self.command(lines)
        for name in ("events", "played"):
            open(os.path.join(self.folder, name), "wb").close()

    def events(self):
        """[(seconds, what, args)], the lines written whole."""
        with open(os.path.join(self.folder, "events")) as f:
            text = f.read()
        out = []
        for line in text.split("\n")[:-1]:
            ns, what, *args = line.split()
            out.append((int(ns) / 1e9, what, args))
        return out

    def first(self, what, after, args=None, timeout=0.0):
        """When the first event `what` (with `args`) at or after `after`
        came, waiting up to `timeout` for it; None when it did not."""
        give_up = time.monotonic() + timeout
        while True:
            for t, w, a in self.events():
                if w == what and t >= after and (args is None or a[: len(args)] == args):
                    return t
            if time.monotonic() >= give_up:
                return None
            time.sleep(0.002)

    def wait_played(self, until, timeout):
        """Whether the card has played up to `until` (monotonic seconds),
        waiting up to `timeout`."""
        give_up = time.monotonic() + timeout
        while True:
            if any(w == "play" and t >= until for t, w, _ in self.events()):
                return True
            if time.monotonic() >= give_up:
                return False
            time.sleep(0.005)

    def played(self):
        """The frames played, as bytes, and when each chunk of them ended:
        [(frames so far, seconds)]."""
        with open(os.path.join(self.folder, "played"), "rb") as f:
            pcm = f.read()
        chunks, frames = [], 0
        for t, what, args in self.events():
            if what == "setup" and (int(args[0]), int(args[1])) != (RATE, 2):
                raise RuntimeError(f"the card was set up for {args[:2]}, not {RATE} Hz stereo")
            if what == "play":
                frames += int(args[0])
                chunks.append((frames, t))
        return Played(pcm[: frames * FRAME_BYTES], chunks)


class Played:
    def __init__(self, pcm, chunks):
        self.pcm = pcm
        self.chunks = chunks
        self.frames = len(pcm) // FRAME_BYTES

    def when(self, frame):
        """When `frame` began to play."""
        for end, ended in self.chunks:
            if frame < end:
                return ended - (end - frame) / RATE
        return self.chunks[-1][1] if self.chunks else None

    def first_after(self, t):
        """The first frame that began at or after `t`, or None."""
        start = 0
        for end, ended in self.chunks:
            if ended > t:
                return max(start, end - int((ended - t) * RATE))
            start = end
        return None

    def places(self, reference, start):
        """Where the sound jumped, [(frame, place expected, place heard)]
        with places in frames of the loop, and up to which frame that is
        known. Frame 0 is at the reference's `start`.
        Each stretch is matched byte for byte against the reference; where
        it stops matching, the place it goes on at is found by the next
        64 frames that match anywhere (a little later when a seek's first
        frames come out unlike the reference's)."""
        jumps = []
        offset = start  # the place of frame i is (offset + i) % LOOP
        i = 0
        block = 1024
        while i < self.frames:
            n = min(block, self.frames - i)
            if self._slice(i, n) == reference.at((offset + i) % LOOP, n):
                i += n
                continue
            k = i
            while self._slice(k, 1) == reference.at((offset + k) % LOOP, 1):
                k += 1
            found = None
            for later in (0, 1152, 2304, 4608, 9216):
                if k + later + 64 > self.frames:
                    break
                hit = reference.find(self._slice(k + later, 64))
                if hit is not None:
                    found = (hit - later) % LOOP
                    break
            if found is None:
                return jumps, k  # too little left to tell
            expected = (offset + k) % LOOP
            if found != expected:
                jumps.append((k, expected, found))
            offset = found - k
            i = k + later + 64
        return jumps, self.frames

    def _slice(self, frame, n):
        return self.pcm[frame * FRAME_BYTES : (frame + n) * FRAME_BYTES]


class Reference:
    """One loop of the tone as the library plays it on a working card."""

    def __init__(self, played):
        if played.frames < LOOP + 4096:
            raise RuntimeError("the reference run played too little")
        loop = played.pcm[: LOOP * FRAME_BYTES]
        if played.pcm[LOOP * FRAME_BYTES : (LOOP + 4096) * FRAME_BYTES] != loop[: 4096 * FRAME_BYTES]:
            raise RuntimeError(f"the tone does not repeat after {LOOP} frames")
        self.twice = loop + loop

    def at(self, place, n):
        return self.twice[place * FRAME_BYTES : (place + n) * FRAME_BYTES]

    def find(self, window):
        """The place of `window` in the loop, or None."""
        at = self.twice.find(window)
        while at >= 0 and at % FRAME_BYTES:
            at = self.twice.find(window, at + 1)
        return None if at < 0 else (at // FRAME_BYTES) % LOOP


def cpu_since(before, after):
    """CPU seconds the process used between two thread_cpu() snapshots, by
    the threads alive at the second: a thread that ended meanwhile (the
    card's own, at a close or a failed open) is not counted."""
    return sum(seconds - (before[tid][1] if tid in before else 0.0) for tid, (_, seconds) in after.items())


def signed_ms(frames):
    """A jump in the loop, in ms: positive ahead, negative back."""
    frames = (frames + LOOP // 2) % LOOP - LOOP // 2
    return frames * 1000 / RATE


class Calls:
    """tambro_calls on the card: its calls made when asked, its answers
    gathered as they come."""

    def __init__(self, build, env):
        self.process = subprocess.Popen([os.path.join(build, "bench", "tambro_calls"), STEPS], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if self.answer("ready", 5.0) is None:
            raise RuntimeError("tambro_calls did not start")

    def _read(self):
        for line in self.process.stdout:
            self.answers.put(line.split())

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def answer(self, name, timeout):
        """The next answer, [BEGAN, RETURNED, ...] as floats and ints, if it
        is `name`'s and came within `timeout`."""
        try:
            words = self.answers.get(timeout=timeout)
        except queue.Empty:
            return None
        if words[0] != name:
            raise RuntimeError(f"tambro_calls answered {words}, not {name}")
        return [float(w) for w in words[1:]]

    def call(self, line, timeout=3.0):
        """(began, took in ms) of a call made now, None when it had not
        returned within `timeout`."""
        self.send(line)
        return self.took(line.split()[0], timeout)

    def took(self, name, timeout):
        got = self.answer(name, timeout)
        return None if got is None else (got[0], (got[1] - got[0]) * 1000)

    def end(self):
        """Ends the program, killing it if it has not ended within 3 s."""
        try:
            self.process.stdin.close()
            self.process.wait(3.0)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            print("tambro_calls had to be killed", file=sys.stderr)


def reference_run(build, env, card):
    card.reset([])
    calls = Calls(build, env)
    began, _ = calls.call("play 0")
    ok = card.wait_played(began + LOOP / RATE + 0.2, 5.0)
    calls.call("free")
    calls.end()
    if not ok:
        raise RuntimeError("the card played nothing: is the plugin built and the configuration right?")
    return Reference(card.played())


def trial(build, env, card, reference, event, key):
    """One run of `event` with `key` during it: its figures, as a dict."""
    base = [] if event.resume else ["resume unsupported"]
    card.reset(base)
    calls = Calls(build, env)
    figures = {}
    try:
        began, figures["first play"] = calls.call("play 0")
        if not card.wait_played(began + BEFORE, 3.0):
            raise RuntimeError("the sound did not play before the event")
        cpu_before = thread_cpu(calls.process.pid)
        failed = card.command(base + event.fault)
        if key is not None:
            if event.out:
                time.sleep(event.out / 2)
            else:
                card.first(event.answer, failed, timeout=0.3)
            pressed = time.monotonic()
            calls.send("play %d" % KEY_START_MS if key == "play" else "free")
        if event.out:
            time.sleep(max(0.0, failed + event.out - time.monotonic()))
            cpu = cpu_since(cpu_before, thread_cpu(calls.process.pid))
            back = card.command(base)
            figures["cpu"] = cpu / (back - failed) * 100
        else:
            back = failed
        if key is not None:
            took = calls.took(key, 3.0)
            figures[key] = took[1] if took else None
            if key == "free" and took:
                freed = took[0] + took[1] / 1000
        if event.answer is not None:
            back = card.first(event.answer, failed, [event.call] if event.call else None, timeout=0.3)
        if back is None:
            figures["called"] = False
            return figures
        card.wait_played(back + AFTER, AFTER + 2.0)
        if key != "free":
            figures["last free"] = calls.call("free")[1]
    finally:
        calls.end()
    played = card.played()
    if key == "free":
        # What the card played after Free had returned: what it held, where
        # the call that would have dropped it was held up.
        if figures["free"] is not None:
            start = played.first_after(freed)
            figures["after"] = 0.0 if start is None else (played.frames - start) * 1000 / RATE
        return figures
    jumps, known = played.places(reference, 0)
    if known < played.frames:
        # Only the last few frames are unknown, unless the sound was unlike
        # the tone.
        print(f"{event.name}: the places are known only to frame {known} of {played.frames}", file=sys.stderr)
        if known < played.frames - AFTER / 2 * RATE:
            return figures
    if key == "play":
        # The new sound begins at the last jump, after the Play.
        if jumps and played.when(jumps[-1][0]) >= pressed:
            frame, _, place = jumps[-1]
            figures["sound"] = (played.when(frame) - back) * 1000
            figures["place"] = signed_ms(place - KEY_START_MS * RATE // 1000)
        return figures
    again = played.first_after(back)
    if again is not None:
        figures["sound"] = (played.when(again) - back) * 1000
    after = [j for j in jumps if played.when(j[0]) >= failed - 0.3]
    figures["place"] = signed_ms(after[0][2] - after[0][1]) if after else 0.0
    if len(after) > 1:
        print(f"{event.name}: {len(after)} jumps, {after}", file=sys.stderr)
    return figures


def cell(runs, name, digits, answered=True):
    """Median (min–max) of the runs' `name`; for a figure of the card's
    answer, "not called" where the blocked call was never made; "never"
    where a sound was not heard again."""
    if answered and runs and all(r.get("called") is False for r in runs):
        return "not called"
    values = [r[name] for r in runs if r.get(name) is not None]
    if not values:
        return "never" if name in ("sound", "place") else "n/a"
    if len(values) == 1:
        return fmt(values[0], digits)
    return f"{fmt(median(values), digits)} ({fmt(min(values), digits)}–{fmt(max(values), digits)})"


def main():
    parser = arguments(__doc__, long_files=False)
    parser.add_argument("--runs", type=int, help="runs of each event and key (default 3, quick 1)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    runs = args.runs or (1 if args.quick else 3)
    plugin = os.path.join(build, PLUGIN)
    calls = os.path.join(build, "bench", "tambro_calls")
    for path, target in ((plugin, "tambro_alsa_device"), (calls, "tambro_calls")):
        if not os.path.exists(path):
            sys.exit(f"alsa_events.py: no {path}: build the target {target} in {build}")
    card = Card(os.path.join(build, "alsa-events-card"), plugin)
    # The card alone: no sound server answers, so the library opens ALSA's
    # default device, which is the card.
    env = dict(os.environ, ALSA_CONFIG_PATH=card.config,
               PULSE_SERVER="unix:" + os.path.join(card.folder, "no-server"), PIPEWIRE_RUNTIME_DIR=card.folder)
    reference = reference_run(build, env, card)
    figures = {}
    started = time.monotonic()
    for run in range(runs):
        for event in EVENTS:
            for key in KEYS:
                got = trial(build, env, card, reference, event, key)
                figures.setdefault((event.name, key), []).append(got)
                print(f"run {run + 1}, {event.name}, {key or 'no key'}: {got}", file=sys.stderr)
    print(f"{runs} runs of each in {time.monotonic() - started:.0f} s", file=sys.stderr)

    print(f"Medians of {runs} runs (min–max); times in ms, CPU in per cent of a core.")
    print()
    print("| event | card back to sound | place | CPU while waiting | with a Play: back to sound | its place"
          " | Play took | Free during it took | heard after that Free |")
    print("|---|---|---|---|---|---|---|---|---|")
    for event in EVENTS:
        plain, play, free = (figures[(event.name, key)] for key in KEYS)
        cells = [cell(plain, "sound", 1), cell(plain, "place", 1), cell(plain, "cpu", 2), cell(play, "sound", 1),
                 cell(play, "place", 1), cell(play, "play", 2, False), cell(free, "free", 1, False),
                 cell(free, "after", 1, False)]
        print(f"| {event.name} | " + " | ".join(cells) + " |")
    every = [r for runs in figures.values() for r in runs]
    longest = {name: max((r[name] for r in every if r.get(name) is not None), default=None)
               for name in ("first play", "play", "free", "last free")}
    print()
    print(f"Longest TAMBRO_Sample_Play: {fmt(longest['first play'], 2)} ms on a working card, "
          f"{fmt(longest['play'], 2)} ms during an event. Longest TAMBRO_Free: {fmt(longest['free'], 1)} ms "
          f"during an event, {fmt(longest['last free'], 1)} ms once the card was back.")


if __name__ == "__main__":
    main()
