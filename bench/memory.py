#!/usr/bin/env python3
"""Peak resident memory of the library (tambro_play, streamed) beside
mpg123, on the 30 s and the 10 min file, with its parts: GNU time's peak
(ru_maxrss) and, read just before the end, VmHWM and the resident anonymous,
file-backed and shared-memory pages (the last are the sound server's pool:
what the client has written of the queue it keeps at the server). Medians
of several runs, interleaved, in KiB. --baseline adds the library of
another build (another queue length, say).

  memory.py BUILD_DIR LONG_FILES_DIR [--runs N] [--seconds S] [--quick] [--no-keeper] [--baseline OTHER_BUILD_DIR]

--no-keeper leaves out the keeper stream: the idle sink then runs at up to
2 s of latency and holds that much more of each client's queue.
"""

import os
import signal
import subprocess
import tempfile
import time

from measure import SERVER_KIND, arguments, Server, child_of, median, peak_kib, under_time

FIELDS = ("VmHWM", "RssAnon", "RssFile", "RssShmem")


def status(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in FIELDS:
                    values[key] = int(rest.split()[0])
    except FileNotFoundError:
        pass
    return values


def trial(env, argv, seconds, signalled):
    with tempfile.NamedTemporaryFile() as report:
        process = subprocess.Popen(under_time(argv, report.name), env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        pid = child_of(process.pid)
        time.sleep(seconds - 0.5)
        parts = status(pid) if pid else {}
        if signalled:
            time.sleep(0.5)
            os.killpg(process.pid, signal.SIGINT)
        process.wait()
        parts["peak"] = peak_kib(report.name)
        return parts


def main():
    parser = arguments(__doc__, baseline=True)
    parser.add_argument("--runs", type=int, help="runs of each player and file (default 5, quick 1)")
    parser.add_argument("--seconds", type=float, help="playback per run (default 12, quick 4)")
    parser.add_argument("--no-keeper", action="store_true", help="no keeper stream at the server")
    args = parser.parse_args()
    keeper = not args.no_keeper
    builds = {"tambro": args.build}
    if args.baseline:
        builds["baseline"] = args.baseline
    long_dir = args.long_dir
    runs = args.runs or (1 if args.quick else 5)
    seconds = args.seconds or (4.0 if args.quick else 12.0)
    files = {"30 s": os.path.join(long_dir, "tune-30s.mp3"), "10 min": os.path.join(long_dir, "tune-10min.mp3")}
    players = {name: (lambda path, b=build: [os.path.join(b, "bench", "tambro_play"), path, "1", str(seconds)],
                      False, True) for name, build in builds.items()}
    players["mpg123"] = (lambda path: ["mpg123", "-q", "-o", "pulse", path], True, False)
    results = {}
    with Server(keeper=keeper) as server:
        for r in range(runs):
            names = list(players)
            for name in names[r % len(names):] + names[:r % len(names)]:
                argv, signalled, native = players[name]
                for label, path in files.items():
                    parts = trial(server.player_env if native else server.env, argv(path), seconds, signalled)
                    for key, value in parts.items():
                        results.setdefault((name, label, key), []).append(value)
    print(f"On {SERVER_KIND} ({'with' if keeper else 'without'} the keeper stream): peak and resident memory,"
          f" KiB, medians of {runs} runs of {seconds:.0f} s")
    keys = ("peak",) + FIELDS
    print(f"{'player':<9} {'file':<7} " + " ".join(f"{k:>9}" for k in keys))
    for name in players:
        for label in files:
            print(f"{name:<9} {label:<7} " + " ".join(
                f"{median(results.get((name, label, k), [])) or 0:>9.0f}" for k in keys))


if __name__ == "__main__":
    main()
