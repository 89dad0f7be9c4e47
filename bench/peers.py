#!/usr/bin/env python3
"""tambro-demo beside the console players a user would reach for instead,
on one private sound server and the same files, each run as a user runs it:
on a terminal of its own, ended the way a user ends it. Medians of several
runs, interleaved, with each peer's ratio to tambro-demo (above 1: tambro-demo
does better; every figure is one where less is better):
  - process start to the first sound at the server;
  - end request to silence at the server;
  - CPU seconds per minute of playback, and peak resident memory,
    for the 30 s and the 10 min file.

  peers.py BUILD_DIR LONG_FILES_DIR --markdown FILE --png FILE [--runs N] [--seconds S] [--quick]
"""

import argparse
import fcntl
import os
import random
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

from measure import (SERVER_KIND, Config, MeasuredRun, Recorder, Server, Terminal, child_of, fmt, median, ms,
                     music_folder, peak_kib, peak_rss_kib, process_cpu, under_time)

# Players lay their status lines out by the terminal's size, and a new
# pseudo-terminal has none: give every run the usual 80 by 24.
_openpty = os.openpty


def _openpty_80x24():
    master, slave = _openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    return master, slave


os.openpty = _openpty_80x24

CTRL_C = b"\x03"
# Longer than any player takes to start or to end: past it, the run fails.
ONSET_TIMEOUT = 10.0
END_TIMEOUT = 5.0
# Steady playback starts this long after the first sound: start-up is over.
SETTLE = 1.0


class Player:
    def __init__(self, name, argv, key, how, env=None, native=False):
        self.name = name
        self.argv = argv      # FILE stands for the file to play
        self.key = key        # what the user types to end it
        self.how = how        # said in the output
        self.env = env or {}
        self.native = native  # reaches PipeWire natively on pipewire-native (Server.player_env)

    def command(self, path):
        return [path if arg == "FILE" else arg for arg in self.argv]


def players(demo, kind=SERVER_KIND):
    # Each told to use the sound server where it would otherwise pick one of
    # several outputs by itself. Status lines stay on: users see them. On
    # PipeWire reached natively, the library, mpv and pw-cat (PipeWire's own
    # player) reach it so; the others speak only the PulseAudio protocol, to
    # its PulseAudio service.
    native = kind == "pipewire-native"
    chosen = [
        Player("tambro-demo", [demo], b" ", "a key (space)", native=True),
        Player("mpg123", ["mpg123", "-o", "pulse", "FILE"], CTRL_C, "Ctrl+C (SIGINT)"),
        Player("play", ["play", "FILE"], CTRL_C, "Ctrl+C (SIGINT)", {"AUDIODRIVER": "pulseaudio"}),
        Player("ffplay", ["ffplay", "-nodisp", "-autoexit", "FILE"], CTRL_C, "Ctrl+C (SIGINT)",
               {"SDL_AUDIODRIVER": "pulseaudio"}),
        Player("mpv", ["mpv", "--no-video", "--ao=pipewire" if native else "--ao=pulse", "FILE"], b"q",
               "its quit key q", native=True),
    ]
    if native:
        chosen.append(Player("pw-cat", ["pw-cat", "--playback", "FILE"], CTRL_C, "Ctrl+C (SIGINT)", native=True))
    return chosen


ROWS = [  # key, label, unit
    ("start", "process start to first sound", "ms"),
    ("end", "end request to silence", "ms"),
    ("cpu", "CPU per minute of playback", "s"),
    ("rss", "peak resident memory", "MiB"),
]
DETAILS = [
    ("exit", "end request to process end", "ms"),
    ("cpu_run", "CPU per minute of the whole run, start and end included", "s"),
    ("server", "sound server's CPU per minute of playback", "s"),
    ("hwm", "peak resident memory before the end request (VmHWM)", "MiB"),
    ("heard", "share of the playback the server heard sound", ""),
    ("tty", "terminal output per second", "bytes"),
]
DIGITS = {"ms": 1, "s": 3, "MiB": 1, "": 3, "bytes": 0}


def launcher(folder, player, path, rss_file):
    """A script that runs the player under GNU time, for its peak memory
    (see under_time)."""
    script = os.path.join(folder, f"run-{player.name}")
    with open(script, "w") as f:
        # Its stderr on the terminal too, where a user's status lines go.
        f.write("#!/bin/sh\nexec 2>&1 " + shlex.join(under_time(player.command(path), rss_file)) + "\n")
    os.chmod(script, 0o755)
    return script


def trial(server, server_pids, recorder, player, path, seconds, work):
    """One run of one player: what it measured, or a reason it has none. The
    end comes `seconds` after the first sound; the caller adds up to 100 ms
    at random, so that it falls anywhere in a player's own cycle (a turn of
    tambro-demo's loop, a buffer of a peer's), as a user's would."""
    rss_file = os.path.join(work, "rss")
    if os.path.exists(rss_file):
        os.remove(rss_file)
    Config.demo = launcher(work, player, path, rss_file)
    env = dict(server.player_env if player.native else server.env, TERM="xterm-256color", **player.env)
    result = {}
    with music_folder(path) as folder:
        started = time.monotonic()
        with MeasuredRun(double=False, cwd=folder, env=env) as run:
            terminal = Terminal(run)
            pid = child_of(run.pid)
            if pid is None:
                return {"failed": "the player did not start"}
            try:
                result = measure(server_pids, recorder, player, seconds, started, run, terminal, pid)
            finally:
                stop_player(run.pid, pid)
    if "failed" in result:
        return result
    result["rss"] = peak_kib(rss_file) / 1024
    if result["heard"] < 0.95:
        result["failed"] = f"heard only {result['heard']:.0%} of its playback"
    return result


def stop_player(parent, pid):
    """Kills a player that is still there after a failed run, before its
    parent goes: once orphaned it would play on."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            ppid = int(f.read().rsplit(")", 1)[1].split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return
    if ppid == parent:
        os.kill(pid, signal.SIGKILL)


def measure(server_pids, recorder, player, seconds, started, run, terminal, pid):
    """The figures of one run, from its start to its end."""
    if not terminal.pump(lambda: recorder.onset(started) is not None, ONSET_TIMEOUT):
        return {"failed": f"no sound at the server; its terminal showed {terminal.recent!r}"}
    onset = recorder.onset(started)
    terminal.pump(timeout=onset + SETTLE - time.monotonic())
    def server_cpu():
        return sum(process_cpu(p) for p in server_pids)

    window_start, cpu_before, server_before = time.monotonic(), process_cpu(pid), server_cpu()
    terminal.pump(timeout=onset + seconds - time.monotonic())
    window_end, cpu_after, server_after = time.monotonic(), process_cpu(pid), server_cpu()
    hwm = peak_rss_kib(pid)
    requested = time.monotonic()
    run.send(player.key)
    ended = terminal.wait_end(END_TIMEOUT)
    if ended is None:
        return {"failed": f"did not end within {END_TIMEOUT:.0f} s of {player.how}"}
    terminal.sleep(0.4)  # what is still on its way reaches the monitor
    last = recorder.last_sound(requested - 0.2)
    window = window_end - window_start
    # The monitor hears what the sink mixes, a few ms before it is
    # due to play, so a player that stops at once can come out a
    # little below zero: counted as zero.
    return {
        "start": ms(onset - started),
        "end": None if last is None else ms(max(0.0, last - requested)),
        "end_raw": None if last is None else ms(last - requested),
        "exit": ms(ended - requested),
        "cpu": (cpu_after - cpu_before) / window * 60,
        "cpu_run": (run.rusage.ru_utime + run.rusage.ru_stime) / (ended - started) * 60,
        "server": (server_after - server_before) / window * 60,
        "hwm": None if hwm is None else hwm / 1024,
        "heard": recorder.heard_share(onset + 0.5, requested),
        "tty": terminal.bytes / (ended - started),
    }


def collect(build, long_dir, runs, seconds):
    demo = os.path.join(build, "src", "tambro-demo")
    files = {"30 s": os.path.join(long_dir, "tune-30s.mp3"), "10 min": os.path.join(long_dir, "tune-10min.mp3")}
    everyone = players(demo)
    missing = [p.name for p in everyone[1:] if shutil.which(p.argv[0]) is None]
    if missing or shutil.which("/usr/bin/time") is None:
        sys.exit(f"peers.py: not installed: {' '.join(missing) or 'GNU time'} (tools/setup bench)")
    results = {(p.name, f): [] for p in everyone for f in files}
    rng = random.Random(1)  # the same end phases every time
    failures = []
    with Server() as server, tempfile.TemporaryDirectory(prefix="tambro-peers-") as work:
        server_pids = server.pids()
        recorder = Recorder(server)
        try:
            for r in range(runs):
                # Each run in another order, so that no player always follows the same one.
                order = everyone[r % len(everyone):] + everyone[:r % len(everyone)]
                for name, path in files.items():
                    for player in order:
                        result = trial(server, server_pids, recorder, player, path,
                                       seconds + rng.uniform(0.0, 0.1), work)
                        if "failed" in result:
                            failures.append(f"{player.name}, {name} file, run {r + 1}: {result['failed']}")
                        else:
                            results[(player.name, name)].append(result)
                        print(f"run {r + 1}/{runs}, {name} file, {player.name}: "
                              + ", ".join(f"{k} {fmt(v, 3)}" for k, v in result.items() if k != "failed")
                              + (f" FAILED: {result['failed']}" if "failed" in result else ""),
                              file=sys.stderr, flush=True)
                        time.sleep(0.5)  # the server settles between players
                        recorder.forget(time.monotonic() - 1.0)
        finally:
            recorder.stop()
    return everyone, files, results, failures


def summarise(everyone, files, results, rows):
    """[(label, unit, {player: median})] for each row and file."""
    table = []
    for key, label, unit in rows:
        for name in files:
            values = {p.name: median([r.get(key) for r in results[(p.name, name)]]) for p in everyone}
            table.append((f"{label}, {name} file", unit, values))
    return table


def ratio(value, base):
    if value is None or base is None or base <= 0:
        return None
    return value / base


def cells(everyone, unit, values):
    base = values[everyone[0].name]
    out = [fmt(base, DIGITS[unit])]
    for p in everyone[1:]:
        r = ratio(values[p.name], base)
        out.append(fmt(values[p.name], DIGITS[unit]) + ("" if r is None else f" (×{r:.2f})"))
    return out


def text_table(everyone, table):
    header = ["figure (median)"] + [p.name for p in everyone]
    body = [[f"{label} ({unit})" if unit else label] + cells(everyone, unit, values)
            for label, unit, values in table]
    widths = [max(len(row[i]) for row in [header] + body) for i in range(len(header))]
    lines = ["  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths)))
             for row in [header] + body]
    return "\n".join(lines)


def markdown_table(everyone, table):
    header = ["figure (median)"] + [p.name for p in everyone]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for label, unit, values in table:
        lines.append("| " + " | ".join([f"{label} ({unit})" if unit else label]
                                       + cells(everyone, unit, values)) + " |")
    return "\n".join(lines)


def how_run(everyone):
    return "\n".join(f"- {p.name}: `{' '.join(p.argv)}`"
                     + (f" with {' '.join(f'{k}={v}' for k, v in p.env.items())}" if p.env else "")
                     + f"; ended by {p.how}" for p in everyone)


def chart(everyone, table, png, work):
    """One panel per row: each player's median, with its ratio to tambro-demo."""
    names = [p.name for p in everyone]
    script = [
        "set terminal pngcairo size 1600,1900 font 'DejaVu Sans,13'",
        f"set output {gnuplot_string(png)}",
        "set multiplot layout 4,2 title 'tambro-demo beside console players: medians, less is better; "
        "×: ratio to tambro-demo (above 1: tambro-demo does better)' font ',17'",
        "set style fill solid 0.85 border -1",
        "set boxwidth 0.6",
        "set grid ytics",
        "unset key",
        "set yrange [0:*]",
        "set offsets 0, 0, graph 0.18, 0",
        f"set xrange [-0.6:{len(names) - 0.4}]",
        "set xtics (" + ", ".join(f"{gnuplot_string(n)} {i}" for i, n in enumerate(names)) + ")",
    ]
    for index, (label, unit, values) in enumerate(table):
        data = os.path.join(work, f"row{index}.dat")
        base = values[names[0]]
        with open(data, "w") as f:
            for i, name in enumerate(names):
                value = values[name]
                r = ratio(value, base)
                text = "n/a" if value is None else fmt(value, DIGITS[unit]) + (
                    "" if i == 0 or r is None else f"\\n×{r:.2f}")
                colour = "0x2b6cb0" if i == 0 else "0xa0aec0"
                f.write(f'{i} {0 if value is None else value} "{text}" {colour}\n')
        script += [
            f"set title {gnuplot_string(label)} font ',15'",
            f"set ylabel {gnuplot_string(unit)}",
            f"plot {gnuplot_string(data)} using 1:2:4 with boxes lc rgb variable, "
            f"'' using 1:2:3 with labels offset 0,1.6 font ',12'",
        ]
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


def gnuplot_string(text):
    return "'" + text.replace("'", "''") + "'"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("long_dir")
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--png", required=True)
    parser.add_argument("--quick", action="store_true", help="one short run of each, for trying the bench out")
    parser.add_argument("--runs", type=int, help="runs of each player and file (default 5, quick 1)")
    parser.add_argument("--seconds", type=float,
                        help="playback per run, from the first sound to the end request (default 12, quick 4)")
    args = parser.parse_args()
    runs = args.runs or (1 if args.quick else 5)
    seconds = args.seconds or (4.0 if args.quick else 12.0)
    if seconds > 25:
        sys.exit("peers.py: --seconds must leave the 30 s file playing when the end is requested")

    everyone, files, results, failures = collect(args.build, args.long_dir, runs, seconds)
    table = summarise(everyone, files, results, ROWS)
    details = summarise(everyone, files, results, DETAILS)
    intro = (f"Medians of {runs} runs per player and file, interleaved; {seconds:.0f} s of playback each "
             f"(CPU per minute over the last {seconds - SETTLE:.0f} s of it). In brackets: the ratio "
             "to tambro-demo; every figure is one where less is better.")
    runs_text = "How each was run (on a pseudo-terminal of 80 by 24, TERM=xterm-256color, the private server):\n" \
        + how_run(everyone)
    failed_text = "Runs without figures (not counted):\n" + "\n".join(f"- {f}" for f in failures) if failures else ""

    print(intro)
    print(text_table(everyone, table))
    print("\nDetails")
    print(text_table(everyone, details))
    print("\n" + runs_text)
    if failed_text:
        print("\n" + failed_text)

    with open(args.markdown, "w") as f:
        f.write("# tambro-demo beside console players\n\n" + intro + "\n\n" + markdown_table(everyone, table)
                + "\n\n## Details\n\n" + markdown_table(everyone, details) + "\n\n" + runs_text + "\n"
                + ("\n" + failed_text + "\n" if failed_text else ""))
    with tempfile.TemporaryDirectory(prefix="tambro-chart-") as work:
        chart(everyone, table, os.path.abspath(args.png), work)


if __name__ == "__main__":
    main()
