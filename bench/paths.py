#!/usr/bin/env python3
"""What each way of reaching the sound server costs, process by process: the
library through PipeWire's own protocol and through its PulseAudio service,
and on PulseAudio, beside the players that reach them the same ways. One
null sink at 48 kHz, the tune at 44.1 kHz, no other stream; the player and
every server process share one core, as on a busy machine.
  - CPU seconds per minute of music: the player (from wait4), and each
    server process's CPU during the run (pipewire, pipewire-pulse and
    wireplumber on PipeWire), and their sum;
  - wake-ups per second: the player's voluntary context switches;
  - on PipeWire, the graph's quantum while it plays, from the daemon's
    profiler (pw-profiler): the player must not make it smaller.

  paths.py BUILD_DIR LONG_FILES_DIR [--seconds S] [--runs N] [--servers KINDS] [--quick]

Runs are interleaved, and the table gives each figure's median. pacat and
pw-cat play the tune's own PCM, decoded beforehand (pacat also at 48 kHz
on PulseAudio, where the server then has nothing to convert).
"""

import os
import shutil
import statistics
import subprocess
import tempfile
import time

from measure import Server, arguments, fmt

# The one core the player and the server share.
CORE = os.environ.get("TAMBRO_BENCH_CORE", "0")


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_processes(server):
    names = {"pid": "pipewire", "pulse.pid": "pipewire-pulse", "wireplumber.pid": "wireplumber"}
    if server.kind == "pulse":
        names = {"pid": "pulseaudio"}
    out = {}
    for file, name in names.items():
        with open(os.path.join(server.dir, file)) as f:
            out[name] = int(f.read())
    return out


def quantum(server, seconds=2.0):
    """The graph's cycle in frames at 48 kHz, from the profiler's periods."""
    if shutil.which("pw-profiler") is None:
        return None
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "profiler.log")
        profiler = subprocess.Popen(["pw-profiler", "-o", log], env=server.player_env, cwd=folder,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        profiler.send_signal(2)
        profiler.wait()
        periods = []
        with open(log) as f:
            for line in f:
                fields = line.split()
                if len(fields) > 3 and fields[3].isdigit():
                    periods.append(int(fields[3]))
    return round(statistics.median(periods) * 48000 / 1e6) if periods else None


def run(server, argv, env, seconds):
    processes = server_processes(server)
    before = {name: cpu(pid) for name, pid in processes.items()}
    started = time.monotonic()
    player = subprocess.Popen(["taskset", "-c", CORE] + argv, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    graph = None
    if server.kind != "pulse":
        time.sleep(min(3.0, seconds / 3))
        graph = quantum(server)
    # The library's player ends itself; the others are told to at the end.
    told = False
    while True:
        pid, _, usage = os.wait4(player.pid, os.WNOHANG)
        if pid:
            break
        if not told and time.monotonic() - started > seconds + 1.0:
            player.send_signal(2)  # every player here quits on SIGINT
            told = True
        time.sleep(0.05)
    elapsed = time.monotonic() - started
    scale = 60.0 / elapsed
    figures = {"client": (usage.ru_utime + usage.ru_stime) * scale}
    for name, pid in processes.items():
        figures[name] = (cpu(pid) - before[name]) * scale
    figures["sum"] = sum(figures.values())
    figures["wake-ups/s"] = usage.ru_nvcsw / elapsed
    figures["quantum"] = graph
    return figures


def players(build, tune, pcm44, pcm48, wav44, seconds, server):
    tambro = [os.path.join(build, "bench", "tambro_play"), tune, "1", str(seconds)]
    pacat = ["pacat", "--raw", "--format=s16le", "--channels=2", "--rate=44100"]
    if server.kind == "pulse":
        return {
            "tambro-demo's library": (tambro, server.env),
            "pacat 44.1 kHz PCM": (pacat + [pcm44], server.env),
            "pacat 48 kHz PCM": (pacat[:-1] + ["--rate=48000", pcm48], server.env),
            "mpg123 -o pulse": (["mpg123", "-q", "-o", "pulse", tune], server.env),
        }
    return {
        "library, natively": (tambro, server.player_env),
        "library, PulseAudio protocol": (tambro, server.env),
        "pw-cat, same PCM": (["pw-cat", "-p", wav44], server.player_env),
        "pacat, same PCM": (pacat + [pcm44], server.env),
        "mpg123 -o pulse": (["mpg123", "-q", "-o", "pulse", tune], server.env),
        "mpv --ao=pipewire": (["mpv", "--no-video", "--ao=pipewire", "--really-quiet", tune], server.player_env),
    }


def main():
    parser = arguments(__doc__)
    parser.add_argument("--seconds", type=float, help="each run's length (default 60, quick 10)")
    parser.add_argument("--runs", type=int, help="runs of each player (default 3, quick 1)")
    parser.add_argument("--servers", default="pipewire-native,pulse",
                        help="the servers, of pipewire-native (PipeWire, reached both ways) and pulse")
    args = parser.parse_args()
    seconds = args.seconds or (10.0 if args.quick else 60.0)
    runs = args.runs or (1 if args.quick else 3)
    tune = os.path.join(args.long_dir, "tune-10min.mp3")
    with tempfile.TemporaryDirectory() as folder:
        pcm44 = os.path.join(folder, "tune-44100.raw")
        pcm48 = os.path.join(folder, "tune-48000.raw")
        subprocess.run(["mpg123", "-q", "-s", "-n", str(int(seconds * 44100 / 1152) + 50), tune],
                       stdout=open(pcm44, "wb"), check=True)
        subprocess.run(["sox", "-t", "raw", "-r", "44100", "-e", "signed", "-b", "16", "-c", "2", pcm44,
                        "-t", "raw", "-r", "48000", pcm48], check=True)
        # pw-cat reads files through libsndfile: the same PCM as a WAV file.
        wav44 = os.path.join(folder, "tune-44100.wav")
        subprocess.run(["sox", "-t", "raw", "-r", "44100", "-e", "signed", "-b", "16", "-c", "2", pcm44, wav44],
                       check=True)
        for kind in args.servers.split(","):
            with Server(rate=48000, keeper=False, kind=kind) as server:
                for pid in server_processes(server).values():
                    subprocess.run(["taskset", "-pc", CORE, str(pid)], stdout=subprocess.DEVNULL, check=True)
                table = players(args.build, tune, pcm44, pcm48, wav44, seconds, server)
                results = {name: [] for name in table}
                for r in range(runs):
                    names = list(table)
                    for name in names[r % len(names):] + names[:r % len(names)]:
                        if shutil.which(table[name][0][0]) or os.access(table[name][0][0], os.X_OK):
                            results[name].append(run(server, table[name][0], table[name][1], seconds))
                columns = [c for c in next(iter(results.values()))[0]] if results else []
                print(f"\n{'PipeWire 0.3.65' if kind != 'pulse' else 'PulseAudio'}: CPU s per minute, medians of "
                      f"{runs} runs of {seconds:.0f} s, player and server on one core")
                print("| player | " + " | ".join(columns) + " |")
                print("|---" * (len(columns) + 1) + "|")
                for name, rows in results.items():
                    if not rows:
                        continue
                    cells = []
                    for column in columns:
                        values = [row[column] for row in rows if row[column] is not None]
                        if not values:
                            cells.append("n/a")
                        elif column == "quantum":
                            cells.append(str(int(statistics.median(values))))
                        else:
                            cells.append(fmt(statistics.median(values), 2 if column != "wake-ups/s" else 1))
                    print(f"| {name} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
