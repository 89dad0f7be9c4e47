#!/usr/bin/env python3
"""What playing costs, for the library alone, SDL2_mixer (as a game would
play its music) and the command-line players, on private sound servers of
four kinds: the sink at 48 kHz and at 44.1 kHz (the tune's own rate: no
resampling), each with and without a low-latency stream of another program
already playing (the keeper stream of the tests, standing for a game or a
call: it makes the server mix in pieces of a few ms whatever the other
clients do).
  - client CPU seconds per minute of playback (the whole process, from wait4);
  - the server's CPU caused per minute: its CPU during the run less its CPU
    over as long a time idle, just before; and the two added up, what the
    playing costs the machine;
  - wake-ups per second: the process's voluntary context switches;
  - peak resident memory (GNU time), on the 10 min file, and on the 30 s
    file at the 48 kHz sink without the keeper;
  - process start to first sound, and end request (TAMBRO_Free, Mix_HaltMusic,
    SIGINT or quit key) to silence, recorded at the server: on the 48 kHz
    sink with the keeper, where the sink's latency is low (the recorder is a
    low-latency stream itself: it stays out of the cost runs).

  cost.py BUILD_DIR LONG_FILES_DIR [--seconds S] [--runs N] [--rounds N] [--players A,B]
          [--quick] [--baseline OTHER_BUILD_DIR]

--seconds is each cost run's length (default 30, quick 10); --runs the timed
runs of each player (default 5); --rounds how many cost runs of each player
on each server, their medians shown (default 1); --players only these (say
tambro,baseline). --baseline adds the library of another build (an earlier
commit, say) as "baseline". The server's kind (PulseAudio, PipeWire through
its PulseAudio service, or PipeWire reached natively) comes from
TAMBRO_BENCH_SERVER (bench/run --server). Natively, the library and mpv
reach PipeWire so; the others go on through its PulseAudio service.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

from measure import SERVER_KIND, Recorder, Server, arguments, fmt, median, ms, peak_kib, under_time

MPV_OUTPUT = "pipewire" if SERVER_KIND == "pipewire-native" else "pulse"


def tambro(build):
    return lambda path, seconds: [os.path.join(build, "bench", "tambro_play"), path, "1", str(seconds)]


def mixer(chunk):
    return lambda build: lambda path, seconds: [os.path.join(build, "bench", "mixer_play"), path, str(chunk),
                                                str(seconds)]


PLAYERS = {  # name: build -> (path, seconds -> argv)
    "tambro": tambro,
    "sdl-1024": mixer(1024),
    "sdl-4096": mixer(4096),
    "mpg123": lambda build: lambda path, seconds: ["mpg123", "-q", "-o", "pulse", path],
    "sox": lambda build: lambda path, seconds: ["play", "-q", path],
    "ffplay": lambda build: lambda path, seconds: ["ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", path],
    "mpv": lambda build: lambda path, seconds: ["mpv", "--no-video", f"--ao={MPV_OUTPUT}", "--really-quiet", path],
}
# These end themselves after `seconds` and print their call times.
SELF_TIMED = ("tambro", "baseline", "sdl-1024", "sdl-4096")
# The players that reach PipeWire natively on pipewire-native (Server.player_env).
NATIVE = ("tambro", "baseline", "mpv")
ENV = {"sox": {"AUDIODRIVER": "pulseaudio"}, "ffplay": {"SDL_AUDIODRIVER": "pulseaudio"},
       "sdl-1024": {"SDL_AUDIODRIVER": "pulseaudio"}, "sdl-4096": {"SDL_AUDIODRIVER": "pulseaudio"}}


def run(server, name, argv, seconds):
    """Plays for `seconds`; returns a dict of client CPU s, voluntary
    switches, peak KiB, the server's CPU s meanwhile, the run's length, and
    when it started and was asked to end (CLOCK_MONOTONIC); None if it
    failed."""
    with tempfile.NamedTemporaryFile() as report:
        server_before = server.cpu_seconds()
        started = time.monotonic()
        env = server.player_env if name in NATIVE else server.env
        process = subprocess.Popen(under_time(argv, report.name), env=dict(env, **ENV.get(name, {})),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        end_at = None
        if name not in SELF_TIMED:
            time.sleep(seconds)
            end_at = time.monotonic()
            # SIGINT to the group: GNU time ignores it; every player quits on it.
            os.killpg(process.pid, signal.SIGINT)
        out = process.stdout.read().decode()
        _, _, usage = os.wait4(process.pid, 0)
        elapsed = time.monotonic() - started
        server_cpu = server.cpu_seconds() - server_before
        if elapsed < seconds * 0.9:
            return None  # it failed (sox without its pulse format handler, say)
        if name in SELF_TIMED:
            times = dict((k, float(v)) for k, v in (line.split() for line in out.splitlines() if line))
            end_at = times.get("free")
        return {"cpu": usage.ru_utime + usage.ru_stime, "switches": usage.ru_nvcsw, "peak": peak_kib(report.name),
                "server": server_cpu, "elapsed": elapsed, "started": started, "end": end_at}


def installed(players, path):
    out = []
    for name, argv in players.items():
        command = argv(path, 1)[0]
        if os.access(command, os.X_OK) if os.path.isabs(command) else shutil.which(command):
            out.append(name)
    # Without its format handler sox plays nowhere, yet runs on as if it did.
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "libsox-fmt-pulse"], capture_output=True, text=True)
    if "install ok installed" not in status.stdout:
        out = [p for p in out if p != "sox"]
    return out


def timed_runs(players, names, path, runs):
    """Process start to first sound and end request to silence, `runs`
    rounds, each in another order; {name: {figure: [values]}}."""
    figures = {name: {"start": [], "end": []} for name in names}
    with Server(rate=48000, keeper=True) as server:
        recorder = Recorder(server)
        try:
            for r in range(runs):
                order = names[r % len(names):] + names[:r % len(names)]
                for name in order:
                    result = run(server, name, players[name](path, 3.0), 3.0)
                    time.sleep(0.5)  # the tail, if any, reaches the monitor
                    if result is None:
                        continue
                    onset = recorder.onset(result["started"])
                    last = recorder.last_sound(result["end"] - 0.2)
                    figures[name]["start"].append(None if onset is None else ms(onset - result["started"]))
                    figures[name]["end"].append(None if last is None else ms(max(0.0, last - result["end"])))
                    recorder.forget(time.monotonic())
        finally:
            recorder.stop()
    return figures


def main():
    parser = arguments(__doc__, baseline=True)
    parser.add_argument("--seconds", type=float, help="each cost run's length (default 30, quick 10)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each player (default 5)")
    parser.add_argument("--rounds", type=int, default=1, help="cost runs of each player on each server (default 1)")
    parser.add_argument("--players", help="only these players, comma-separated")
    args = parser.parse_args()
    build, long_dir, runs = args.build, args.long_dir, args.runs
    players = {name: make(build) for name, make in PLAYERS.items()}
    if args.baseline:
        players["baseline"] = tambro(args.baseline)
    seconds = args.seconds or (10.0 if args.quick else 30.0)
    path = os.path.join(long_dir, "tune-10min.mp3")
    short = os.path.join(long_dir, "tune-30s.mp3")
    names = installed(players, path)
    if args.players:
        names = [name for name in names if name in args.players.split(",")]

    timed = timed_runs(players, names, short, runs)
    rows = []
    short_peak = {}
    for rate in (48000, 44100):
        for keeper in (True, False):
            with Server(rate=rate, keeper=keeper) as server:
                time.sleep(1.0)
                idle_before = server.cpu_seconds()
                time.sleep(seconds / 2)
                idle_per_s = (server.cpu_seconds() - idle_before) / (seconds / 2)
                figures = {name: [] for name in names}
                for _ in range(args.rounds):
                    for name in names:
                        r = run(server, name, players[name](path, seconds), seconds)
                        if r is None:
                            continue
                        caused = max(0.0, r["server"] - idle_per_s * r["elapsed"])
                        figures[name].append((r["cpu"] / r["elapsed"] * 60, caused / r["elapsed"] * 60,
                                              r["switches"] / r["elapsed"], r["peak"] / 1024))
                for name in names:
                    runs_of = figures[name]
                    rows.append((rate, keeper, name, *(median([f[i] for f in runs_of]) for i in range(4))))
                    if rate == 48000 and not keeper:
                        # The 30 s file, for memory that stays flat with length.
                        r = run(server, name, players[name](short, min(seconds, 25.0)), min(seconds, 25.0))
                        short_peak[name] = None if r is None else r["peak"] / 1024

    print(f"On {SERVER_KIND}. Each player {seconds:.0f} s on the 10 min file; medians of {args.rounds} run(s) each;"
          " a shared machine: noisy.")
    print(f"{'sink':>6} {'keeper':>6}  {'player':<8} {'client CPU s/min':>16} {'server CPU s/min':>16}"
          f" {'both s/min':>10} {'wake-ups/s':>10} {'peak MiB':>8}")
    for rate, keeper, name, cpu, caused, wakeups, peak in rows:
        both = None if cpu is None or caused is None else cpu + caused
        print(f"{rate:>6} {'yes' if keeper else 'no':>6}  {name:<8} {fmt(cpu, 3):>16} {fmt(caused, 3):>16}"
              f" {fmt(both, 3):>10} {fmt(wakeups, 1):>10} {fmt(peak, 1):>8}")
    print()
    print(f"Start and end on the 30 s file, 48 kHz sink with the keeper: medians of {runs} runs of 3 s;"
          " peak memory: one run each, 48 kHz sink without the keeper")
    print(f"{'player':<8} {'start to sound ms':>17} {'end to silence ms':>17} {'peak MiB 30 s':>13}"
          f" {'peak MiB 10 min':>15}")
    long_peak = {name: peak for rate, keeper, name, _, _, _, peak in rows if rate == 48000 and not keeper}
    for name in names:
        print(f"{name:<8} {fmt(median(timed[name]['start'])):>17} {fmt(median(timed[name]['end'])):>17}"
              f" {fmt(short_peak.get(name)):>13} {fmt(long_peak.get(name)):>15}")


if __name__ == "__main__":
    main()
