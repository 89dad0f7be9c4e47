"""tambro-demo through the desktop's sound events (events.py), on a private
PulseAudio or PipeWire that the test starts for each event and stops after
it: the music comes back soon after the output answers again, where it was
last heard, without the program spinning while it waits, printing anything
but its lines, or failing to end at a key with the terminal as it was; and
it came the way that kind of server is meant to be reached: PipeWire
natively (pipewire-native), or by the PulseAudio protocol (pulse, and
pipewire through its PulseAudio service).

    python3 test_events.py --server pulse|pipewire|pipewire-native --dir DIR
        --demo PATH --listen PATH --music SWEEP [unittest args]

The goals are tighter than what is asserted here (half a second back and
in place, 0.2% CPU): the slack keeps a loaded machine from failing the
test, and bench/events.py reports the figures themselves."""

import argparse
import os
import sys
import unittest

import events
from harness import LINE, Config, describe, exited

# Half a second is the goal for each; the slack is for a loaded machine.
BACK_WITHIN = 1.5
PLACE_WITHIN = 0.75
# A spin takes a whole core; the goal is 0.2%.
CPU_WITHIN = 0.02
FIRST_LINE_WITHIN = 1.0


class Events(unittest.TestCase):
    kind = None
    folder = None
    listen = None
    music = None

    def test_the_music_comes_back_after_each_event(self):
        for event in events.EVENTS:
            with self.subTest(event=event.name):
                if self.kind in event.not_on:
                    self.skipTest(f"not on {events.NAMES[self.kind]}: {event.not_on[self.kind]}")
                trial = events.Trial(self.kind, self.folder, event, self.listen, self.music)
                result = trial.run()
                print(f"{events.NAMES[self.kind]}: {event.name}: {events.describe_result(result)}",
                      file=sys.stderr, flush=True)
                self.check(event, result)

    def check(self, event, result):
        self.assertLess(result.first_line, FIRST_LINE_WITHIN, "the first line came late")
        if event.key_during:
            self.assertTrue(result.ended_in_hang, "the key's end waited for the server")
        else:
            self.assertEqual(result.notes, [])
            self.assertLess(result.back, BACK_WITHIN, "the sound came back late")
            self.assertEqual(result.through, [events.THROUGH[self.kind]], "not the way meant to reach the server")
            self.assertIsNotNone(result.place_error)
            # A null sink held up takes the time it missed from its streams at
            # once when it goes on: the sound comes back as if it had played
            # on, or natively anywhere up to that (events.PARTLY_CAUGHT_UP).
            if event.catches_up and self.kind in events.PARTLY_CAUGHT_UP:
                self.assertTrue(-PLACE_WITHIN < result.place_error < result.gap + PLACE_WITHIN,
                                "the sound came back elsewhere in the file")
            else:
                where = [result.place_error]
                if event.catches_up:
                    where.append(result.place_error - result.gap)
                self.assertLess(min(abs(e) for e in where), PLACE_WITHIN, "the sound came back elsewhere in the file")
            if event.moves_to is not None:
                self.assertIsNotNone(result.moved, f"the sound was not heard on {event.moves_to}")
                self.assertLess(result.moved, BACK_WITHIN, f"the sound was late on {event.moves_to}")
                self.assertFalse(result.left_behind, "the sound was still heard on the sink it left")
        if result.cpu is not None:
            self.assertLess(result.cpu, CPU_WITHIN, "the program spun while it waited")
        self.assertEqual(describe(result.status), exited(0))
        self.assertEqual(result.output.replace(LINE, b"").translate(None, b"\r\n"), b"", "printed beyond its lines")
        self.assertEqual(result.stderr, b"")
        self.assertTrue(result.attrs_restored, "the terminal was not restored")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", choices=sorted(events.SCRIPTS), required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--listen", required=True)
    parser.add_argument("--music", required=True)
    args, rest = parser.parse_known_args()
    Config.demo = os.path.abspath(args.demo)
    Events.kind = args.server
    Events.folder = os.path.abspath(args.dir)
    Events.listen = os.path.abspath(args.listen)
    Events.music = os.path.abspath(args.music)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
