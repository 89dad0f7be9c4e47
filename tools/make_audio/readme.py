"""The fixtures' README: what each file is, from what was asked of it and
what inspection found in it."""

HEADER = """\
# Audio test fixtures

Made by `tools/make-audio` from synthesized signals and committed; run it again
after changing it (the output is the same, byte for byte, on every run). Its
code is the package `tools/make_audio/`, a module a concern (`tones`, `tune`,
`layer1`, `tags`, `loops`, `examine`, ...), unit-tested in
`tests/make_audio/`; `tools/setup audio` installs the encoders it runs (sox,
lame, twolame). Every tone is a sine at -6 dBFS peak (amplitude 0.5 of full
scale, RMS -9.03 dBFS) that starts at phase 0 with no fade. Lengths are those a
gapless decoder gives (the encoder's delay and padding removed, as the
LAME/Info header records them); Layer II has no such header, so its decoded
length is whole frames of 1152 samples and begins with the encoder's delay (the
tone about 480 samples in at 44.1 kHz, 360 at 22.05 kHz). No encoder here
writes Layer I, so make-audio writes it itself (`layer1.py`), straight in the
subband domain: its tones are low (they must lie well inside the lowest of the
32 subbands), its length is whole frames of 384 samples, and its tone rises out
of the synthesis filter bank's delay about 140 samples in.

The loop fixtures and the tune were encoded with their own end before them
and their own start after them, and their LAME headers' delay and padding
cut those off again: a gapless decoder gives exactly the loop, coded as if
it had always run on, so that nothing of the codec marks the seam.

| file | format | rate (Hz) | channels | length | coding | content | level | bytes | for |
| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |
"""

BROKEN_HEADER = """
## Broken inputs

| file | bytes | what it is |
| --- | --- | --- |
"""

DAMAGED_HEADER = """
## Junk around and inside the audio

The seamless loop as files in the wild carry it: padding, random bytes
(Python's `random.Random(seed)`) and a picture in a tag around or inside its
frames. The seeds were chosen because their bytes hold runs that pass for
frame headers, which a decoder resyncs onto: after the end, seed 382 holds one
of the loop's own format and bitrate and one of another (a decoder reaches
them where no Info frame tells it where the sound ends); in the middle, seed
584 one of another format that one of the loop's own frames follows byte for
byte, after a longer one that runs on over the loop's next five frames, and
decoded they are loud noise. The decoder must go on looping with no gap, at
worst without the damaged stretch.

| file | bytes | what it is |
| --- | --- | --- |
"""

FOOTER = """
## Not here

Long files for benchmarks are not committed: `tools/make-audio --long DIR`
writes the tune repeated to 1 s, 30 s and 10 min (44.1 kHz stereo, CBR 128
kbit/s) into DIR. `tools/make-audio --junk DIR` writes the tune with each
kind of junk above, and behind an ID3v2 tag holding a 20 MiB picture before
its title (the picture a hole in the file), for the bench's figures.

A file with a tag that large is made at test time too, by the decoder's test
(`tests/sound/decode_test.cpp`): `loop-44100-stereo.mp3` behind an ID3v2.3
tag holding a 20 MiB picture (a hole in the file) and then the title.
"""


def row(cells):
    return "| " + " | ".join(cells) + " |\n"


def text(fixtures, broken, damaged):
    """fixtures: (file, inspection cells, content, level, bytes, purpose) each;
    broken and damaged: (file, bytes, what it is) each."""
    out = HEADER
    for name, found, content, level, size, purpose in fixtures:
        out += row([f"`{name}`", *found, content, level, str(size), purpose])
    out += BROKEN_HEADER
    for name, size, what in broken:
        out += row([f"`{name}`", str(size), what])
    out += DAMAGED_HEADER
    for name, size, what in damaged:
        out += row([f"`{name}`", str(size), what])
    return out + FOOTER
