#!/usr/bin/env python3
"""The sound library's figures, beside the mpg123 command-line player, on one
private sound server and the same files:
  - from TAMBRO_Sample_Play to the first sound at the server, and from the
    process's start (the only time a command-line player offers);
  - from TAMBRO_Free (SIGINT for the player) to silence;
  - TAMBRO_Sample_LoadFile + TAMBRO_Sample_Play for a 1 s and a 10 min file;
  - CPU time per minute of playback, and peak memory.

  library.py BUILD_DIR LONG_FILES_DIR [--runs N] [--quick]
"""

import os
import signal
import subprocess
import tempfile
import time

from measure import Recorder, Server, arguments, fmt, median, ms, peak_kib, under_time

PLAY_SECONDS = 3.0
CPU_SECONDS = 20.0


def run_tambro(server, player, path, streamed, seconds):
    """Runs tambro_play; returns its call times, CPU seconds and peak KiB."""
    with tempfile.NamedTemporaryFile() as report:
        started = time.monotonic()
        process = subprocess.Popen(under_time([player, path, str(streamed), str(seconds)], report.name),
                                   stdout=subprocess.PIPE, env=server.player_env)
        out = process.stdout.read().decode()
        _, status, usage = os.wait4(process.pid, 0)
        if status != 0:
            raise RuntimeError(f"tambro_play failed on {path}: status {status}")
        times = {k: float(v) for k, v in (line.split() for line in out.split("\n") if line)}
        times["started"] = started
        return times, usage.ru_utime + usage.ru_stime, peak_kib(report.name)


def run_mpg123(server, path, seconds):
    """Plays with mpg123 and ends it by SIGINT; returns start, end request,
    CPU seconds and peak KiB."""
    with tempfile.NamedTemporaryFile() as report:
        started = time.monotonic()
        # One file, no loop: SIGINT moves on to the next file, and there is
        # none. The signal goes to the group: GNU time ignores it.
        process = subprocess.Popen(under_time(["mpg123", "-q", "-o", "pulse", path], report.name),
                                   env=server.env, stdin=subprocess.DEVNULL, start_new_session=True)
        time.sleep(seconds)
        stop_at = time.monotonic()
        os.killpg(process.pid, signal.SIGINT)
        _, _, usage = os.wait4(process.pid, 0)
        return started, stop_at, usage.ru_utime + usage.ru_stime, peak_kib(report.name)


def main():
    parser = arguments(__doc__)
    parser.add_argument("--runs", type=int, help="runs of each figure (default 5, quick 1)")
    args = parser.parse_args()
    build, long_dir = args.build, args.long_dir
    runs = args.runs or (1 if args.quick else 5)
    player = os.path.join(build, "bench", "tambro_play")
    files = {name: os.path.join(long_dir, f"tune-{name}.mp3") for name in ("1s", "30s", "10min")}

    rows = {}

    def add(name, value):
        rows.setdefault(name, []).append(value)

    with Server() as server:
        for _ in range(runs):
            recorder = Recorder(server)
            # The same file for both, so that its first note's attack counts alike.
            times, _, _ = run_tambro(server, player, files["30s"], 1, PLAY_SECONDS)
            started, stop_at, _, _ = run_mpg123(server, files["30s"], PLAY_SECONDS)
            time.sleep(0.5)
            recorder.stop()

            onset = recorder.onset(times["play"])
            add("tambro: Play to first sound (ms)", ms(onset - times["play"]) if onset else None)
            add("tambro: process start to first sound (ms)", ms(onset - times["started"]) if onset else None)
            last = recorder.last_sound(times["free"] - 0.2, before=started)
            add("tambro: Free to silence (ms)", ms(max(0.0, last - times["free"])) if last else None)
            add("tambro: Free returns (ms)", ms(times["freed"] - times["free"]))

            peer_onset = recorder.onset(started)
            add("mpg123: process start to first sound (ms)", ms(peer_onset - started) if peer_onset else None)
            peer_last = recorder.last_sound(stop_at - 0.2)
            add("mpg123: SIGINT to silence (ms)", ms(max(0.0, peer_last - stop_at)) if peer_last else None)

            for name in ("1s", "10min"):
                times, _, _ = run_tambro(server, player, files[name], 1, 0.05)
                add(f"tambro: LoadFile + Play, {name} file, streamed (ms)", ms(times["played"] - times["load"]))

        for name in ("30s", "10min"):
            for streamed in (1, 0):
                times, cpu, peak = run_tambro(server, player, files[name], streamed, CPU_SECONDS)
                kind = "streamed" if streamed else "preloaded"
                add(f"tambro: CPU per minute, {name} file, {kind} (s)", cpu / CPU_SECONDS * 60)
                add(f"tambro: peak memory, {name} file, {kind} (MiB)", peak / 1024)
                add(f"tambro: LoadFile + Play, {name} file, {kind} (ms)", ms(times["played"] - times["load"]))
            _, _, cpu, peak = run_mpg123(server, files[name], CPU_SECONDS)
            add(f"mpg123: CPU per minute, {name} file (s)", cpu / CPU_SECONDS * 60)
            add(f"mpg123: peak memory, {name} file (MiB)", peak / 1024)

    width = max(len(name) for name in rows)
    print(f"{'figure':<{width}}  median  (of {runs} runs; CPU and memory: one run of {CPU_SECONDS:.0f} s)")
    for name, values in rows.items():
        digits = 3 if "CPU" in name or "LoadFile" in name else 1
        print(f"{name:<{width}}  {fmt(median(values), digits)}")


if __name__ == "__main__":
    main()
