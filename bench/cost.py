#!/usr/bin/env python3
"""What playing costs, for the library alone and the command-line players,
on private sound servers of four kinds: the sink at 48 kHz and at 44.1 kHz
(the tune's own rate: no resampling), each with and without a low-latency
stream of another program already playing (the keeper stream of the tests,
standing for a game or a call: it makes the server mix in pieces of a few ms
whatever the other clients do).
  - client CPU seconds per minute of playback (the whole process, from wait4);
  - the server's CPU caused per minute: its CPU during the run less its CPU
    over as long a time idle, just before;
  - wake-ups per second: the process's voluntary context switches;
  - peak resident memory (GNU time).

  cost.py BUILD_DIR LONG_FILES_DIR [SECONDS] [--baseline OTHER_BUILD_DIR]

--baseline adds the library of another build (an earlier commit, say) as
"baseline".
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from audio import Server, fmt, median, peak_kib, under_time

PLAYERS = {
    "tambro": lambda build, path, seconds: [os.path.join(build, "bench", "tambro_play"), path, "1", str(seconds)],
    "mpg123": lambda build, path, seconds: ["mpg123", "-q", "-o", "pulse", path],
    "sox": lambda build, path, seconds: ["play", "-q", path],
    "ffplay": lambda build, path, seconds: ["ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", path],
    "mpv": lambda build, path, seconds: ["mpv", "--no-video", "--ao=pulse", "--really-quiet", path],
}
ENV = {"sox": {"AUDIODRIVER": "pulseaudio"}, "ffplay": {"SDL_AUDIODRIVER": "pulseaudio"}}


def run(server, name, argv, seconds):
    """Plays for `seconds`; returns client CPU s, voluntary switches, peak KiB
    and the server's CPU s meanwhile."""
    with tempfile.NamedTemporaryFile() as report:
        server_before = server.cpu_seconds()
        started = time.monotonic()
        process = subprocess.Popen(under_time(argv, report.name), env=dict(server.env, **ENV.get(name, {})),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        if name not in ("tambro", "baseline"):  # they end themselves after `seconds`
            time.sleep(seconds)
            os.killpg(process.pid, signal.SIGINT)
        _, _, usage = os.wait4(process.pid, 0)
        elapsed = time.monotonic() - started
        server_cpu = server.cpu_seconds() - server_before
        if elapsed < seconds * 0.9:
            return None  # it failed (sox without its pulse format handler, say)
        return (usage.ru_utime + usage.ru_stime, usage.ru_nvcsw, peak_kib(report.name), server_cpu, elapsed)


def main():
    args = sys.argv[1:]
    if "--baseline" in args:
        at = args.index("--baseline")
        baseline = args[at + 1]
        del args[at:at + 2]
        PLAYERS["baseline"] = lambda build, path, seconds: PLAYERS["tambro"](baseline, path, seconds)
    build, long_dir = args[0], args[1]
    seconds = float(args[2]) if len(args) > 2 else 30.0
    path = os.path.join(long_dir, "tune-10min.mp3")
    players = [p for p in PLAYERS
               if p in ("tambro", "baseline") or shutil.which(PLAYERS[p](build, path, seconds)[0])]
    # Without its format handler sox plays nowhere, yet runs on as if it did.
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "libsox-fmt-pulse"], capture_output=True, text=True)
    if "install ok installed" not in status.stdout:
        players = [p for p in players if p != "sox"]
    rows = []
    for rate in (48000, 44100):
        for keeper in (True, False):
            with Server(rate=rate, keeper=keeper) as server:
                time.sleep(1.0)
                idle_before = server.cpu_seconds()
                time.sleep(seconds / 2)
                idle_per_s = (server.cpu_seconds() - idle_before) / (seconds / 2)
                for name in players:
                    figures = run(server, name, PLAYERS[name](build, path, seconds), seconds)
                    if figures is None:
                        rows.append((rate, keeper, name, None, None, None, None))
                        continue
                    cpu, switches, peak, server_cpu, elapsed = figures
                    caused = max(0.0, server_cpu - idle_per_s * elapsed)
                    rows.append((rate, keeper, name, cpu / elapsed * 60, caused / elapsed * 60,
                                 switches / elapsed, peak / 1024))
    print(f"Each player {seconds:.0f} s on the 10 min file; one run each; a shared machine: noisy.")
    print(f"{'sink':>6} {'keeper':>6}  {'player':<8} {'client CPU s/min':>16} {'server CPU s/min':>16}"
          f" {'wake-ups/s':>10} {'peak MiB':>8}")
    for rate, keeper, name, cpu, caused, wakeups, peak in rows:
        print(f"{rate:>6} {'yes' if keeper else 'no':>6}  {name:<8} {fmt(cpu, 3):>16} {fmt(caused, 3):>16}"
              f" {fmt(wakeups, 1):>10} {fmt(peak, 1):>8}")


if __name__ == "__main__":
    main()
