#!/usr/bin/env python3
"""tambro-demo's own figures, on a real pseudo-terminal as a user meets it:
  - from the Play call to the first line (the recording double's log against
    the line's arrival at the terminal), and from the process's start;
  - lines per second over a minute;
  - CPU of the program's own threads (main and key reader) with the double in
    place, and with the real library on the private sound server the total
    and the library's share, per thread;
  - from a key press to the process's end (and, with the real library, to
    silence at the server).

  demo.py BUILD_DIR [--quick] [--runs N] [--music FILE]
"""

import argparse
import os
import random
import time

from measure import (ROOT, Config, MeasuredRun, Recorder, Server, Terminal, cpu_delta, fmt, median, ms, music_folder,
                     thread_cpu)

# --- the figures ----------------------------------------------------------

def key_at_random_phase(terminal, rng):
    """Presses a key at a random point of a turn, as a user would; returns
    when. Lines mark the turns, so a wait of up to one turn after a line
    spreads the presses evenly over the turn."""
    count = len(terminal.lines)
    terminal.wait_lines(count + 1)
    terminal.sleep(rng.uniform(0.0, 0.1))
    pressed = time.monotonic()
    terminal.run.send(b" ")
    return pressed


def end_by_key(run, lines, rng):
    """Waits for `lines` lines, presses a key at a random phase and waits for
    the end; returns the terminal and when the key and the end came."""
    terminal = Terminal(run)
    terminal.wait_lines(lines)
    pressed = key_at_random_phase(terminal, rng)
    ended = terminal.wait_end()
    if ended is None:
        raise RuntimeError("the demo did not end after a key")
    return terminal, pressed, ended


def short_runs_double(runs, rng):
    """Play call to first line, and key to end, with the double."""
    rows = {}
    for _ in range(runs):
        with MeasuredRun(double=True) as run:
            terminal, pressed, ended = end_by_key(run, 2, rng)
            calls = {(e.kind, e.function): e.time for e in run.log()}
            play = calls[("call", "TAMBRO_Sample_Play")]
            rows.setdefault("play_to_line", []).append(terminal.lines[0] - play)
            rows.setdefault("key_to_end", []).append(ended - pressed)
            rows.setdefault("key_to_free", []).append(calls[("call", "TAMBRO_Free")] - pressed)
            rows.setdefault("free_to_end", []).append(ended - calls[("return", "TAMBRO_Free")])
    return rows


def short_runs_real(server, music, runs, rng):
    """Start to first line and to first sound, key to end and to silence,
    with the real library."""
    rows = {}
    recorder = Recorder(server)
    try:
        with music_folder(music) as folder:
            for _ in range(runs):
                started = time.monotonic()
                with MeasuredRun(double=False, cwd=folder, env=server.player_env) as run:
                    terminal, pressed, ended = end_by_key(run, 3, rng)
                time.sleep(0.3)  # the tail, if any, reaches the monitor
                onset = recorder.onset(started)
                last = recorder.last_sound(pressed - 0.2)
                rows.setdefault("start_to_line", []).append(terminal.lines[0] - started)
                rows.setdefault("start_to_sound", []).append(None if onset is None else onset - started)
                rows.setdefault("key_to_end", []).append(ended - pressed)
                rows.setdefault("key_to_silence", []).append(
                    None if last is None else max(0.0, last - pressed))
                recorder.forget(time.monotonic())
    finally:
        recorder.stop()
    return rows


def long_run(seconds, double, server=None, music=None):
    """Runs the demo for `seconds` after it has settled; returns the lines'
    arrival times, the CPU each thread used meanwhile, the window, and the
    share of it in which sound was heard (real library only)."""
    recorder = None if double else Recorder(server)
    try:
        with music_folder(None if double else music) as folder, \
                MeasuredRun(double=double, cwd=folder, env=None if double else server.player_env) as run:
            terminal = Terminal(run)
            terminal.wait_lines(2)
            terminal.sleep(0.5)  # past start-up: the steady state is what counts
            start, before = time.monotonic(), thread_cpu(run.pid)
            terminal.sleep(seconds)
            end, after = time.monotonic(), thread_cpu(run.pid)
            run.send(b" ")
            if terminal.wait_end() is None:
                raise RuntimeError("the demo did not end after a key")
            lines = [t for t in terminal.lines if start <= t <= end]
            heard = None if recorder is None else recorder.heard_share(start, end)
            return lines, cpu_delta(before, after), end - start, heard, run.pid
    finally:
        if recorder is not None:
            recorder.stop()


def program_threads(pid, threads):
    """The program's own threads among `threads`: main (the process's id)
    and the key reader, the first thread it starts, before the library's."""
    others = sorted(tid for tid in threads if tid != pid)
    return {pid} | set(others[:1])


def lines_per_second(lines):
    return (len(lines) - 1) / (lines[-1] - lines[0]) if len(lines) > 1 else None


def longest_gap(lines):
    return max((b - a for a, b in zip(lines, lines[1:])), default=None)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, value, goal=""):
        self.rows.append((name, value, goal))

    def text(self):
        width = max(len(name) for name, _, _ in self.rows)
        vwidth = max(len(value) for _, value, _ in self.rows)
        return "\n".join(f"{name:<{width}}  {value:>{vwidth}}  {goal}".rstrip()
                         for name, value, goal in self.rows)


def ms_range(values):
    return f"{fmt(ms(median(values)))} (max {fmt(ms(max(v for v in values if v is not None)))})" \
        if any(v is not None for v in values) else "n/a"


def cpu_rows(table, label, delta, seconds, pid):
    program = program_threads(pid, delta)
    total = sum(s for _, s in delta.values())
    own = sum(s for tid, (_, s) in delta.items() if tid in program)
    table.add(f"{label}: all threads, % of a core", f"{total / seconds * 100:.4f}")
    table.add(f"{label}: program's threads (main, key reader), % of a core", f"{own / seconds * 100:.4f}",
              "goal < 0.1")
    for tid in sorted(delta):
        name, used = delta[tid]
        role = "main" if tid == pid else "key reader" if tid in program else "library"
        table.add(f"{label}:   thread {tid} {name} ({role}), ms per minute",
                  f"{used / seconds * 60 * 1000:.2f}")
    if len(program) < len(delta):
        table.add(f"{label}: library's share of the CPU, %", f"{(total - own) / total * 100:.1f}" if total else "n/a")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true", help="short runs, for trying the bench out")
    parser.add_argument("--runs", type=int, help="short runs per figure (default 20, quick 5)")
    parser.add_argument("--music", default=os.path.join(ROOT, "music", "enigma.mp3"))
    args = parser.parse_args()
    runs = args.runs or (5 if args.quick else 20)
    seconds = 10.0 if args.quick else 60.0

    Config.demo = os.path.join(args.build, "src", "tambro-demo")
    Config.double_dir = os.path.join(args.build, "tests", "double", "lib")
    rng = random.Random(1)  # the same key phases every time

    table = Table()
    short = short_runs_double(runs, rng)
    lines, delta, window, _, pid = long_run(seconds, double=True)
    with Server() as server:
        real = short_runs_real(server, args.music, max(3, runs // 2), rng)
        real_lines, real_delta, real_window, heard, real_pid = long_run(seconds, False, server, args.music)

    table.add("With the recording double (the program's own threads only)", "")
    table.add("Play call to first line, ms", ms_range(short["play_to_line"]), "goal 100")
    table.add(f"lines per second over {window:.0f} s", fmt(lines_per_second(lines), 3), "goal 10")
    table.add("  longest gap between lines, ms", fmt(ms(longest_gap(lines))))
    cpu_rows(table, "CPU", delta, window, pid)
    table.add("key press to process end, ms", ms_range(short["key_to_end"]), "goal <= 100 + Free")
    table.add("  key press to the Free call, ms", ms_range(short["key_to_free"]), "the rest of the turn")
    table.add("  Free's return to process end, ms", ms_range(short["free_to_end"]))
    table.add("", "")
    table.add("With the real library on the private sound server", "")
    table.add("process start to first line, ms", ms_range(real["start_to_line"]))
    table.add("process start to first sound, ms", ms_range(real["start_to_sound"]))
    table.add(f"lines per second over {real_window:.0f} s", fmt(lines_per_second(real_lines), 3), "goal 10")
    table.add("  share of the time the tune was heard", fmt(heard, 3))
    cpu_rows(table, "CPU", real_delta, real_window, real_pid)
    table.add("key press to process end, ms", ms_range(real["key_to_end"]), "goal <= 100 + shutdown")
    table.add("key press to silence at the server, ms", ms_range(real["key_to_silence"]))

    print(f"tambro-demo: medians (and maxima) of {runs} short runs with the double and "
          f"{max(3, runs // 2)} with the real library; lines and CPU over one run of {seconds:.0f} s each")
    print(table.text())


if __name__ == "__main__":
    main()
