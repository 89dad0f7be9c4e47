#!/usr/bin/env python3
"""The tune with junk around and inside it (tools/make-audio --junk: the
shapes of the loop fixtures in tests/fixtures, made of the tune), played on
a loop by the library and by mpg123 on one private sound server:
  - whether it loops: sound heard over the second pass;
  - the longest silence after the first sound, and where it was;
  - from the process's start to the first sound, and peak memory;
  - the first pass as each decodes it (tambro_decode; mpg123 -s) set beside
    its decode of the same file without the junk: what is missing, and
    whether the stretch that differs is louder than the tune there.

  junk.py BUILD_DIR JUNK_DIR [--quick] [--baseline OTHER_BUILD_DIR]
"""

import array
import operator
import os
import signal
import subprocess
import tempfile
import time

from measure import RATE, THRESHOLD, Recorder, Server, arguments, child_of, fmt, ms, peak_kib, under_time

FILES = ["tune", "tune-ape-picture", "tune-zeros-end-2k", "tune-zeros-end-64k", "tune-random-end-2k",
         "tune-random-middle-2k", "tune-no-info", "tune-no-info-random-end-2k", "tune-picture-20mib"]
PASS_SECONDS = 16.0  # the tune's
TOLERANCE = 16  # of 32767: a decoder that resynced may round a little differently


def play(env, argv, seconds):
    """Runs a player under GNU time for `seconds`, then ends it by SIGTERM
    (mpg123 on a loop takes SIGINT for the next pass; GNU time outlives it
    and reports); returns its start and peak KiB."""
    with tempfile.NamedTemporaryFile() as report:
        started = time.monotonic()
        process = subprocess.Popen(under_time(argv, report.name), env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL)
        player = child_of(process.pid)
        time.sleep(seconds)
        if player is not None:
            try:
                os.kill(player, signal.SIGTERM)
            except ProcessLookupError:
                pass  # ended on its own
        os.wait4(process.pid, 0)
        return started, peak_kib(report.name)


def longest_silence(recorder, start, end):
    """The longest run of frames at or below the threshold between `start`
    and `end`, in seconds, and when it began."""
    longest, at, run_from, last = 0.0, None, None, None
    for arrived, samples in recorder._after(start, end):
        frames = len(samples) // 2
        for i in range(frames):
            t = arrived - (frames - 1 - i) / RATE
            if abs(samples[2 * i]) > THRESHOLD or abs(samples[2 * i + 1]) > THRESHOLD:
                if run_from is not None and last - run_from > longest:
                    longest, at = last - run_from, run_from
                run_from = None
            elif run_from is None:
                run_from = t
            last = t
    if run_from is not None and last - run_from > longest:
        longest, at = last - run_from, run_from
    return longest, at


def decoded(argv):
    """A decoder's raw 16-bit stereo output as an array."""
    pcm = array.array("h")
    pcm.frombytes(subprocess.run(argv, capture_output=True).stdout)  # nothing where it refuses the file
    return pcm


def close(a, b):
    return len(a) == len(b) and (not a or max(map(abs, map(operator.sub, a, b))) <= TOLERANCE)


def matching(pcm, clean, backwards, step=4410 * 2):
    """How many samples from the start (or the end) of `pcm` match `clean`."""
    n = 0
    limit = min(len(pcm), len(clean))
    while n < limit:
        k = min(step, limit - n)
        a = pcm[len(pcm) - n - k:len(pcm) - n] if backwards else pcm[n:n + k]
        b = clean[len(clean) - n - k:len(clean) - n] if backwards else clean[n:n + k]
        if close(a, b):
            n += k
        elif step > 2:
            return n + matching(pcm[:len(pcm) - n] if backwards else pcm[n:],
                                clean[:len(clean) - n] if backwards else clean[n:], backwards, max(2, step // 8))
        else:
            return n
    return n


def judged(pcm, clean, rate):
    """What a first pass is beside the clean one, in words."""
    if close(pcm, clean):
        return "whole"
    if not pcm:
        return "nothing"
    head = matching(pcm, clean, False)
    tail = min(matching(pcm, clean, True), len(pcm) - head, len(clean) - head)
    seconds = lambda samples: samples / 2 / rate  # noqa: E731
    missing = (len(clean) - tail) - head
    added = (len(pcm) - tail) - head
    if tail < 2 * rate:  # nothing of the end: the pass stopped
        return f"stops at {seconds(head):.2f} s, {seconds(len(clean) - head):.2f} s missing"
    stretch = pcm[head:len(pcm) - tail]
    there = clean[head:head + max(len(stretch), 2)]
    rms = (sum(v * v for v in stretch) / max(len(stretch), 1)) ** 0.5
    clean_rms = (sum(v * v for v in there) / max(len(there), 1)) ** 0.5
    loud = " louder than the tune" if rms > 1.5 * clean_rms else ""
    return (f"{ms(seconds(missing)):.0f} ms missing at {seconds(head):.2f} s, {ms(seconds(added)):.0f} ms"
            f" in its place{loud}")


def main():
    parser = arguments(__doc__, long_files=False, baseline=True)
    parser.add_argument("junk_dir", help="the tune with junk (tools/make-audio --junk)")
    args = parser.parse_args()
    tambro_play = os.path.join(args.build, "bench", "tambro_play")
    tambro_decode = os.path.join(args.build, "bench", "tambro_decode")
    seconds = 1.2 * PASS_SECONDS + 1 if not args.quick else 4
    players = {
        "tambro": lambda path: [tambro_play, path, "1", str(seconds)],
        "mpg123": lambda path: ["mpg123", "-q", "--loop", "-1", "-o", "pulse", path],
    }
    decoders = {"tambro": lambda path: [tambro_decode, path], "mpg123": lambda path: ["mpg123", "-q", "-s", path]}
    if args.baseline:
        players["baseline"] = lambda path: [os.path.join(args.baseline, "bench", "tambro_play"), path, "1",
                                            str(seconds)]
        decoders["baseline"] = lambda path: [os.path.join(args.baseline, "bench", "tambro_decode"), path]
    files = FILES[:3] if args.quick else FILES
    path = lambda name: os.path.join(args.junk_dir, name + ".mp3")  # noqa: E731
    # Each beside the same shape without junk: the tune, or the tune without
    # its Info frame, whose decode has the encoder's delay and padding.
    references = ["tune", "tune-no-info"]
    clean = {(player, r): decoded(decode(path(r))) for player, decode in decoders.items() for r in references}

    print("file | player | loops | longest silence after the first sound | first sound (ms) | peak (MiB)"
          " | first pass beside the same without junk")
    with Server() as server:
        for name in files:
            for player, argv in players.items():
                recorder = Recorder(server)
                env = server.env if player == "mpg123" else server.player_env
                started, peak = play(env, argv(path(name)), seconds)
                recorder.stop()
                onset = recorder.onset(started)
                if onset is None:
                    print(f"{name} | {player} | no sound | | | {peak / 1024:.1f} |")
                    continue
                second_pass = (onset + PASS_SECONDS + 0.5, onset + min(seconds - 0.5, PASS_SECONDS + 4))
                loops = recorder.heard_share(*second_pass) > 0.9 if not args.quick else None
                silence, at = longest_silence(recorder, onset + 0.5, started + seconds - 0.3)
                where = f" at {at - onset:.2f} s" if at is not None and silence >= 0.001 else ""
                pcm = decoded(decoders[player](path(name)))
                print(f"{name} | {player} | {'n/a' if loops is None else 'yes' if loops else 'no'}"
                      f" | {ms(silence):.0f} ms{where} | {fmt(ms(onset - started))} | {peak / 1024:.1f}"
                      f" | {judged(pcm, clean[player, next(r for r in reversed(references) if name.startswith(r))], 44100)}")


if __name__ == "__main__":
    main()
