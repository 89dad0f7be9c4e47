#!/usr/bin/env python3
"""The ALSA output's figures, on a card of the bench's own: ALSA's file
plugin writing 48 kHz 16-bit stereo into a FIFO that a thread here empties
at the sound's own pace (5 ms every 5 ms, as the tests' recorder does), with
no sound server, through tambro_play. For each library: CPU per minute and
wake-ups per second while it plays, Play to first sound, the time Free
takes to return; then the card unplugged for 5 s (its FIFO's reader gone and
the device out of ALSA's configuration, as the tests do it) and plugged
back: CPU while it is gone and the time from its return to sound.
--baseline adds the library of another build (libout123's, say).

  alsa.py BUILD_DIR LONG_FILES_DIR [--quick] [--baseline OTHER_BUILD_DIR]
"""

import os
import struct
import subprocess
import threading
import time

from measure import arguments, fmt, median, ms

CARD = """pcm.!default {{
    type plug
    slave {{ pcm card format S16_LE rate 48000 channels 2 }}
}}
pcm.card {{
    type file
    file "{fifo}"
    format raw
    slave.pcm {{ type null }}
}}
"""
UNPLUGGED = "pcm.!default {\n    type hw\n    card 99\n}\n"
LOUD = 300


class Card:
    """The FIFO's reader: keeps when each loud 5 ms piece arrived."""

    def __init__(self, folder):
        self.fifo = os.path.join(folder, "card.fifo")
        self.config = os.path.join(folder, "alsa.conf")
        self.version = 0
        if not os.path.exists(self.fifo):
            os.mkfifo(self.fifo, 0o600)
        self.loud = []
        self.thread = None
        self.plug()

    def write_config(self, text):
        # A new file with a time of its own, so that alsa-lib reads it again.
        self.version += 1
        with open(self.config + ".next", "w") as out:
            out.write(text)
        stamp = time.time() + self.version
        os.utime(self.config + ".next", (stamp, stamp))
        os.replace(self.config + ".next", self.config)

    def plug(self):
        self.fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        self.write_config(CARD.format(fifo=self.fifo))

    def unplug(self):
        self.write_config(UNPLUGGED)
        self.running = False
        self.thread.join()
        os.close(self.fd)

    def _read(self):
        due = time.monotonic()
        while self.running:
            due += 0.005
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                data = os.read(self.fd, 960)
            except BlockingIOError:
                data = b""
            samples = struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])
            if any(abs(s) > LOUD for s in samples):
                self.loud.append(time.monotonic())

    def onset(self, after, timeout):
        end = time.monotonic() + timeout
        while True:
            found = [t for t in self.loud if t > after]
            if found:
                return found[0]
            if time.monotonic() >= end:
                return None
            time.sleep(0.01)


def cpu_of(pid):
    """CPU seconds of every thread of `pid` so far, to the nanosecond."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that has just ended
    return total / 1e9


def play(build, env, path, seconds):
    return subprocess.Popen([os.path.join(build, "bench", "tambro_play"), path, "1", str(seconds)], env=env,
                            stdout=subprocess.PIPE, text=True)


def stamps(output):
    return {name: float(value) for name, value in (line.split() for line in output.splitlines())}


def playing(build, env, card, path, seconds=20):
    """CPU per minute and wake-ups per second of a whole run, Play to first
    sound and Free's own time (ms)."""
    process = play(build, env, path, seconds)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = status
    if status != 0:
        return None
    s = stamps(out)
    first = card.onset(s["play"], 0)
    cpu = usage.ru_utime + usage.ru_stime
    return (cpu / seconds * 60, usage.ru_nvcsw / seconds, ms(first - s["play"]) if first else None,
            ms(s["freed"] - s["free"]))


def unplugged(build, env, card, path):
    """CPU per minute while the card is gone (5 s, from 0.5 s after it went)
    and the time from its return to sound (ms; None: never back)."""
    process = play(build, env, path, 12)
    try:
        time.sleep(2.0)
        card.unplug()
        time.sleep(0.5)
        before = cpu_of(process.pid)
        time.sleep(5.0)
        gone_cpu = (cpu_of(process.pid) - before) / 5.0 * 60
        back = time.monotonic()
        card.plug()
        first = card.onset(back, 3.0)
        return gone_cpu, ms(first - back) if first else None
    finally:
        process.kill()
        process.wait()


def main():
    args = arguments(__doc__, baseline=True).parse_args()
    build, long_dir, baseline = args.build, args.long_dir, args.baseline
    runs = 1 if args.quick else 3
    folder = os.path.join(build, "alsa-card")
    os.makedirs(folder, exist_ok=True)
    card = Card(folder)
    env = dict(os.environ, ALSA_CONFIG_PATH=card.config,
               PULSE_SERVER="unix:" + os.path.join(folder, "no-server"), PIPEWIRE_RUNTIME_DIR=folder)
    path = os.path.join(long_dir, "tune-10min.mp3")
    libraries = [("library", build)] + ([("baseline", baseline)] if baseline else [])
    figures = {}
    for _ in range(runs):
        for name, where in libraries:
            figures.setdefault(name, []).append((playing(where, env, card, path),
                                                 unplugged(where, env, card, path)))
    card.unplug()
    rows = ["CPU per minute playing (s)", "wake-ups per second playing", "Play to first sound (ms)",
            "Free returns (ms)", "CPU per minute, card gone (s)", "card back to sound (ms)"]
    print("| figure | " + " | ".join(name for name, _ in libraries) + " |")
    print("|---|" + "---|" * len(libraries))
    for index, row in enumerate(rows):
        cells = []
        for name, _ in libraries:
            values = []
            for played, lost in figures[name]:
                value = (played or (None,) * 4)[index] if index < 4 else lost[index - 4]
                if value is not None:
                    values.append(value)
            digits = 3 if index in (0, 4) else 1
            cells.append(fmt(median(values), digits) if values else "never")
        print(f"| {row} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
