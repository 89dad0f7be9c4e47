"""The demo's tune: 8 bars at 120 beats a minute, 16.000 s, made to loop."""
import array
import math
import random

from .instruments import RATE, bass_note, bell_note, kick, pad_note, pluck_note, shaker

BEAT = RATE // 2              # 120 beats a minute: a beat is a whole number of samples
BARS = 8
LENGTH = BARS * 4 * BEAT      # 16 s
SECONDS = LENGTH // RATE

# Am F C G | Am F G E, each chord a bar as (bass note, the chord's notes);
# the E leads back into the Am at the seam.
CHORDS = [
    (45, [57, 60, 64]), (41, [53, 57, 60]), (48, [55, 60, 64]), (43, [55, 59, 62]),
    (45, [57, 60, 64]), (41, [53, 57, 60]), (43, [55, 59, 62]), (40, [56, 59, 64]),
]
# (beat in the bar, beats, note) per bar.
MELODY = [
    [(0, 1, 76), (1, .5, 72), (1.5, .5, 74), (2, 1.5, 76), (3.5, .5, 69)],
    [(0, 1.5, 72), (1.5, .5, 69), (2, 1, 67), (3, 1, 69)],
    [(0, .5, 67), (.5, .5, 72), (1, 1, 76), (2, 1.5, 79), (3.5, .5, 76)],
    [(0, 1.5, 74), (1.5, .5, 71), (2, 2, 67)],
    [(0, .5, 76), (.5, .5, 81), (1, .5, 79), (1.5, .5, 76), (2, 1, 74), (3, 1, 72)],
    [(0, 1, 69), (1, 1, 72), (2, 1, 77), (3, 1, 76)],
    [(0, .5, 74), (.5, .5, 76), (1, .5, 74), (1.5, .5, 71), (2, 1, 67), (3, 1, 71)],
    [(0, 1.5, 71), (1.5, .5, 68), (2, 2, 64)],
]
# (beat in the bar, beats, semitones above the chord's bass note), the same every bar.
BASS = [(0, 1.5, 0), (1.5, .5, 0), (2, 1, 7), (3, .5, 12), (3.5, .5, 0)]
# Which of the chord's notes each half beat of the bell arpeggio plays.
ARP = [0, 1, 2, 1, 0, 2, 1, 2]


def hz(midi):
    return 440.0 * 2.0 ** ((midi - 69) / 12.0)


class Bus:
    """A stereo buffer that wraps around: whatever rings past the end of the
    loop sounds at its start, so the file loops without a seam."""

    def __init__(self):
        self.l = array.array("d", bytes(8 * LENGTH))
        self.r = array.array("d", bytes(8 * LENGTH))

    def add(self, start, samples, left, right):
        l, r = self.l, self.r
        pos = start % LENGTH
        for s in samples:
            l[pos] += s * left
            r[pos] += s * right
            pos += 1
            if pos == LENGTH:
                pos = 0


def pan(gain, where):
    """Constant-power pan, where from -1 (left) to 1 (right)."""
    a = (where + 1) * math.pi / 4
    return gain * math.cos(a), gain * math.sin(a)


def beat_start(bar, beat):
    return int(round((bar * 4 + beat) * BEAT))


def render():
    """The tune as two float channels of LENGTH samples at RATE."""
    rng = random.Random(1)
    mix, lead = Bus(), Bus()
    for bar, (root, chord) in enumerate(CHORDS):
        for k, note in enumerate(chord):
            tone = pad_note(hz(note), 2.0)
            # The chord's three voices spread from left to right.
            mix.add(beat_start(bar, 0), tone, *pan(0.055, -0.6 + 0.6 * k))
        for beat, beats, step in BASS:
            mix.add(beat_start(bar, beat), bass_note(hz(root + step), beats * 0.5),
                    *pan(0.30, 0))
        for i, k in enumerate(ARP):
            mix.add(beat_start(bar, i * 0.5), bell_note(hz(chord[k] + 12)), *pan(0.045, 0.5))
        for beat in (0, 2):
            mix.add(beat_start(bar, beat), kick(), *pan(0.38, 0))
        for beat in (0.5, 1.5, 2.5, 3.5):
            mix.add(beat_start(bar, beat), shaker(rng), *pan(0.05, 0.3))
        for beat, beats, note in MELODY[bar]:
            lead.add(beat_start(bar, beat), pluck_note(hz(note), beats * 0.5), 1.0, 1.0)
    # Melody a little right of centre with a ping-pong echo of 1.5 beats.
    delay = 3 * BEAT // 2
    ml, mr = pan(0.20, 0.2)
    l, r, src = mix.l, mix.r, lead.l
    for i in range(LENGTH):
        s = src[i]
        e1 = src[(i - delay) % LENGTH]
        e2 = src[(i - 2 * delay) % LENGTH]
        e3 = src[(i - 3 * delay) % LENGTH]
        l[i] += ml * s + 0.20 * (0.30 * e1 + 0.07 * e3)
        r[i] += mr * s + 0.20 * 0.16 * e2
    peak = max(max(abs(v) for v in l), max(abs(v) for v in r))
    scale = 0.6 / peak        # about -4.4 dBFS, room for the codec's overshoot
    return [array.array("d", (v * scale for v in l)), array.array("d", (v * scale for v in r))]
