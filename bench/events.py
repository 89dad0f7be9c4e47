#!/usr/bin/env python3
"""What the desktop's sound events do to the music: each event of
tests/events/events.py (the server killed or stopped and started again, its
only sink removed and another loaded, a sink removed beside another, the
default sink changed, the sink suspended, the server hung, the player started
while it hangs), on a private PulseAudio and a private PipeWire, for
tambro-demo and the console players beside it that are installed. On PipeWire
the players go through its PulseAudio service (pipewire), or those that can
reach it natively do so (pipewire-native: tambro-demo, mpv and pw-cat; the
others stay on the service). For each:
the time from the output answering again to sound, the place the sound came
back at less the place it was last heard, and the player's CPU while it
waited; medians of the runs.

  events.py BUILD_DIR [--runs N] [--quick] [--servers pulse,pipewire,pipewire-native] [--players NAME,...]
"""

import argparse
import os
import shlex
import shutil
import sys
import tempfile

from measure import ROOT, fmt, median
from peers import players

sys.path.insert(0, os.path.join(ROOT, "tests", "events"))
import events  # noqa: E402
from harness import Config, describe  # noqa: E402

SWEEP = os.path.join(ROOT, "tests", "fixtures", "sweep-44100-stereo.mp3")


def launcher(folder, player):
    """A script that runs the peer on the file that the trial puts in its
    working directory as enigma.mp3, as tambro-demo finds it."""
    script = os.path.join(folder, f"run-{player.name}")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nexec " + shlex.join(player.command("enigma.mp3")) + " 2>&1\n")
    os.chmod(script, 0o755)
    return script


def one(kind, folder, event, listen, player, work):
    """One trial: its Result, or the reason it has none."""
    if player.name == "tambro-demo":
        Config.demo = player.argv[0]
    else:
        Config.demo = launcher(work, player)
    trial = events.Trial(kind, os.path.join(folder, kind), event, listen, SWEEP, key=player.key, env=player.env,
                         lines=player.name == "tambro-demo", native=player.native)
    try:
        return trial.run()
    except AssertionError as e:
        return str(e)


def summary(results):
    """A cell: the medians of the runs that heard the sound come back, and
    how the others went."""
    done = [r for r in results if not isinstance(r, str)]
    back = [r.back for r in done if r.back is not None]
    parts = []
    if back:
        place = median([abs(r.place_error) for r in done if r.place_error is not None])
        parts.append(f"{fmt(median(back) * 1000, 0)} ms, place {fmt(None if place is None else place * 1000, 0)} ms")
    elif done and any(r.ended_in_hang for r in done):
        parts.append(f"ended {fmt(median([r.ended for r in done]) * 1000, 0)} ms after the key")
    elif done:
        parts.append("silent")
    cpu = [r.cpu for r in done if r.cpu is not None]
    if cpu:
        parts.append(f"cpu {median(cpu) * 100:.2f}%")
    ended = {describe(r.status) for r in done if r.status is not None and describe(r.status) != "exit code 0"}
    if ended:
        parts.append(", ".join(sorted(ended)))
    failed = sorted({r for r in results if isinstance(r, str)})
    if failed:
        parts.append("; ".join(failed))
    ways = sorted({", ".join(r.through) or "no stream" for r in done if r.through is not None})
    if ways:
        parts.append("; ".join(ways))
    first = [r.first_line for r in done if r.first_line is not None]
    if first and max(first) > 1.0:
        parts.append(f"first line {fmt(median(first) * 1000, 0)} ms")
    return ", ".join(parts) or "n/a"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="one run of each")
    parser.add_argument("--servers", default="pulse,pipewire,pipewire-native")
    parser.add_argument("--players", help="names of the players to run (default: all that are installed)")
    args = parser.parse_args()
    runs = 1 if args.quick else args.runs
    build = os.path.abspath(args.build)
    listen = os.path.join(build, "tests", "support", "tambro-listen")
    with tempfile.TemporaryDirectory(prefix="tambro-bench-events-") as work:
        for kind in args.servers.split(","):
            everyone = [p for p in players(os.path.join(build, "src", "tambro-demo"), kind)
                        if p.name == "tambro-demo" or shutil.which(p.argv[0])]
            if args.players:
                everyone = [p for p in everyone if p.name in args.players.split(",")]
            table = {}
            for event in events.EVENTS:
                for player in everyone:
                    results = []
                    for _ in range(runs):
                        if kind in event.not_on:
                            break
                        result = one(kind, work, event, listen, player, work)
                        results.append(result)
                        line = result if isinstance(result, str) else events.describe_result(result)
                        print(f"{events.NAMES[kind]}, {event.name}, {player.name}: {line}", file=sys.stderr,
                              flush=True)
                    table[(event.name, player.name)] = (
                        f"not measured: {event.not_on[kind]}" if kind in event.not_on else summary(results))
            print(f"\n{events.NAMES[kind]}: output answering to sound, |place error|, CPU while waiting;"
                  f" medians of {runs} run(s)")
            for event in events.EVENTS:
                print(f"\n  {event.name}")
                for player in everyone:
                    print(f"    {player.name:<12} {table[(event.name, player.name)]}")


if __name__ == "__main__":
    main()
