#!/usr/bin/env python3
"""How long a stall of the whole process the library rides out: tambro_play
plays the 10 min file on the private server (48 kHz sink, keeper stream), is
stopped with SIGSTOP for a while at a random point of its refill cycle and
continued, and the recorder looks for a gap in the sound. For each hold: the
longest gap heard (0: none), the median over the runs. --baseline adds the
library of another build (another queue length, say) as "baseline".

  stall.py BUILD_DIR LONG_FILES_DIR [--runs N] [--quick] [--baseline OTHER_BUILD_DIR]
"""

import os
import random
import signal
import subprocess
import sys
import time

from measure import RATE, Recorder, Server, arguments, fmt, median, ms

HOLDS = (1.0, 1.5, 2.0, 2.5, 3.0, 3.5)
# Shorter quiet than this is the tune's own (or a chunk's edge), not a gap.
GAP = 0.05


def longest_gap(recorder, start, end):
    """The longest stretch of quiet chunks between `start` and `end`, s."""
    longest = current = 0.0
    for _, samples in recorder._after(start, end):
        if recorder._loud(samples):
            current = 0.0
        else:
            current += len(samples) / 2 / RATE
            longest = max(longest, current)
    return longest


def trial(server, recorder, player, path, hold, rng):
    process = subprocess.Popen([player, path, "1", "30"], env=server.player_env, stdout=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        started = time.monotonic()
        while recorder.onset(started) is None and time.monotonic() < started + 5:
            time.sleep(0.01)
        onset = recorder.onset(started)
        if onset is None:
            return None
        # Past the first requests, at any point of a refill cycle (1 s at most).
        time.sleep(max(0.0, onset + 5.0 + rng.uniform(0.0, 1.0) - time.monotonic()))
        stopped = time.monotonic()
        os.kill(process.pid, signal.SIGSTOP)
        time.sleep(hold)
        os.kill(process.pid, signal.SIGCONT)
        time.sleep(2.0)
        gap = longest_gap(recorder, stopped - 0.5, time.monotonic())
        return 0.0 if gap < GAP else gap
    finally:
        process.kill()
        process.wait()
        recorder.forget(time.monotonic())


def main():
    parser = arguments(__doc__, baseline=True)
    parser.add_argument("--runs", type=int, help="runs of each hold (default 3, quick 1)")
    args = parser.parse_args()
    runs = args.runs or (1 if args.quick else 3)
    players = {"tambro": os.path.join(args.build, "bench", "tambro_play")}
    if args.baseline:
        players["baseline"] = os.path.join(args.baseline, "bench", "tambro_play")
    path = os.path.join(args.long_dir, "tune-10min.mp3")
    rng = random.Random(1)
    gaps = {(name, hold): [] for name in players for hold in HOLDS}
    with Server() as server:
        recorder = Recorder(server)
        try:
            for _ in range(runs):
                for hold in HOLDS:
                    for name, player in players.items():
                        gap = trial(server, recorder, player, path, hold, rng)
                        gaps[(name, hold)].append(gap)
                        print(f"{name} hold {hold} s: gap {fmt(ms(gap))} ms", file=sys.stderr, flush=True)
        finally:
            recorder.stop()
    print(f"Longest gap heard after a stop of the whole process, ms: median of {runs} runs (0: none)")
    print(f"{'hold s':>6}  " + "  ".join(f"{name:>10}" for name in players))
    for hold in HOLDS:
        print(f"{hold:>6.1f}  " + "  ".join(f"{fmt(ms(median(gaps[(name, hold)]))):>10}" for name in players))


if __name__ == "__main__":
    main()
