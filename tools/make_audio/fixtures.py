"""Every audio test fixture, made into one folder, with its README."""
import os
import random

from . import encoders, examine, junk, layer1, loops, readme, tags, wav
from .mpeg import version_of
from .tones import sweep, tones

AMPLITUDE = 0.5
LEVEL = "-6 dBFS peak"
# Stereo fixtures carry a different pitch on each side, so that a swap of
# the channels shows.
LEFT_RIGHT, LEFT_RIGHT_TEXT = (440, 660), "440 Hz left, 660 Hz right"

# One fixture a rate, a channel count and a coding, so that every MPEG
# version is heard in mono and stereo and in CBR, VBR and ABR. lame writes no
# Info header into a frame too small for it (under about 170 bytes), so the
# low-rate CBR fixtures use a bitrate that leaves room.
SINES = [  # rate, channels, lame's options
    (44100, 2, "-b 128"),
    (44100, 1, "-V 5"),
    (48000, 2, "-V 4"),
    (48000, 1, "--abr 64"),
    (32000, 2, "--abr 96"),
    (32000, 1, "-b 64 -p"),
    (22050, 2, "-b 64"),
    (22050, 1, "-V 6"),
    (24000, 2, "-V 5"),
    (24000, 1, "--abr 32"),
    (16000, 2, "--abr 48"),
    (16000, 1, "-b 40"),
    (11025, 2, "-b 32"),
    (11025, 1, "-V 7"),
    (12000, 2, "-V 6"),
    (12000, 1, "--abr 24"),
    (8000, 2, "--abr 24"),
    (8000, 1, "-b 24"),
]
CODINGS = {"-b": "cbr", "-V": "vbr", "--abr": "abr"}
TAG_KINDS = [["id3v1"], ["id3v2"], ["ape"], ["id3v2", "ape", "id3v1"]]

# The sweep: 200 Hz a second on the left.
SWEEP_SECONDS, SWEEP_PITCHES = 10, ((200, 2200), (300, 3300))

TEXT = b"This is a text file, not MPEG audio.\nIt is here to be refused.\n"
RANDOM_SIZE, RANDOM_SEED = 8192, 2024
TRUNCATED_FROM, TRUNCATED_SIZE = "sine-44100-stereo-cbr.mp3", 3000
HUGE_TAG_SIZE = 4096


class Fixtures:
    """Makes the fixtures into folder, with the tones' WAV files in tmp,
    and gathers the README's rows as it goes."""

    def __init__(self, folder, tmp):
        self.folder, self.tmp = folder, tmp
        self.rows, self.broken, self.damaged, self.wavs = [], [], [], {}

    def path(self, name):
        return os.path.join(self.folder, name)

    def wav(self, rate, nch, segments):
        """A WAV file of tones(), made once for all that use it."""
        key = (rate, nch, tuple(segments))
        if key not in self.wavs:
            self.wavs[key] = os.path.join(self.tmp, f"tones-{len(self.wavs)}.wav")
            wav.write(self.wavs[key], rate, tones(rate, nch, AMPLITUDE, segments))
        return self.wavs[key]

    def row(self, name, content, purpose, layer, rate, channels, samples=None):
        """Checks the fixture against what it was made to be and adds its row."""
        found = examine.check(self.path(name), version_of(rate), layer, rate, channels, samples)
        self.rows.append((name, examine.cells(found), content, LEVEL, found["bytes"], purpose))

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def make(self):
        self.sines()
        self.dual_channel()
        self.layer2()
        self.layer1()
        self.tagged()
        self.loops()
        self.timed()
        self.broken_inputs()
        self.junk()
        with open(self.path("README.md"), "w") as f:
            f.write(readme.text(self.rows, self.broken, self.damaged))

    def sines(self):
        for rate, nch, options in SINES:
            options = options.split()
            name = f"sine-{rate}-{'stereo' if nch == 2 else 'mono'}-{CODINGS[options[0]]}.mp3"
            pitch, content = (LEFT_RIGHT, LEFT_RIGHT_TEXT) if nch == 2 else (440, "440 Hz")
            encoders.lame(rate, self.wav(rate, nch, [(1, pitch)]), self.path(name), options)
            self.row(name, content, "pitch, level and channels", 3, rate, nch, rate)

    def dual_channel(self):
        name = "sine-44100-dual-cbr.mp3"
        encoders.lame(44100, self.wav(44100, 2, [(1, LEFT_RIGHT)]), self.path(name), ["-b", "128", "-m", "d"])
        self.row(name, LEFT_RIGHT_TEXT, "dual-channel mode: two independent mono channels", 3, 44100, 2, 44100)

    def layer2(self):
        """Layer II has no gapless header: its decoded length is whole frames
        and starts with the encoder's delay."""
        name = "sine-44100-stereo-layer2.mp2"
        encoders.twolame(self.wav(44100, 2, [(1, LEFT_RIGHT)]), self.path(name), ["-b", "192", "-p"])
        self.row(name, LEFT_RIGHT_TEXT, "Layer II, MPEG-1", 2, 44100, 2)
        name = "sine-22050-mono-layer2.mp2"
        encoders.twolame(self.wav(22050, 1, [(1, 440)]), self.path(name), ["-b", "64", "-m", "m"])
        self.row(name, "440 Hz", "Layer II, MPEG-2", 2, 22050, 1)

    def layer1(self):
        """Low tones, well inside the lowest subband (see layer1)."""
        name = "sine-44100-stereo-layer1.mp1"
        self.write(name, layer1.encode(44100, 128, 1, AMPLITUDE, (220, 330)))
        self.row(name, "220 Hz left, 330 Hz right", "Layer I, MPEG-1", 1, 44100, 2)
        name = "sine-22050-mono-layer1.mp1"
        self.write(name, layer1.encode(22050, 64, 1, AMPLITUDE, (165,)))
        self.row(name, "165 Hz", "Layer I, MPEG-2", 1, 22050, 1)

    def tagged(self):
        """Tags around the same audio; the decoder must skip all of them."""
        plain = os.path.join(self.tmp, "plain.mp3")
        encoders.lame(44100, self.wav(44100, 2, [(1, LEFT_RIGHT)]), plain, ["-b", "128"])
        with open(plain, "rb") as f:
            audio = f.read()
        for kinds in TAG_KINDS:
            name = f"tag-{'-'.join(kinds)}.mp3"
            self.write(name, tags.wrap(audio, "Tagged sine", "tambro tests", kinds))
            self.row(name, LEFT_RIGHT_TEXT, "tags are skipped, sound unchanged", 3, 44100, 2, 44100)
        # The title read from tags of other shapes: a version 2.4 tag with an
        # extended header and a picture before the title, in UTF-8; an
        # unsynchronised version 2.3 tag with the title in UTF-16, whose
        # byte order mark unsynchronisation changes.
        title = "Tagged sine \u266a"
        cover = b"\0image/jpeg\0\x03\0" + tags.picture(8192, 24)
        for name, tag in [
            ("tag-id3v24-picture.mp3", tags.id3v2_tag(
                tags.id3v2_frame("APIC", cover, 4) + tags.id3v2_frame("TIT2", b"\3" + title.encode("utf-8"), 4),
                version=4, extended=True, padding=64)),
            ("tag-id3v23-unsync.mp3", tags.id3v2_tag(
                tags.id3v2_frame("TIT2", b"\1" + title.encode("utf-16")), unsync=True, padding=64)),
        ]:
            self.write(name, tag + audio)
            self.row(name, LEFT_RIGHT_TEXT, f"the title \"{title}\" read from an ID3v2 tag of another shape",
                     3, 44100, 2, 44100)

    def loops(self):
        """Exactly 1.000 s holding whole periods: a gapless loop of it is one unbroken sine."""
        name = "loop-44100-stereo.mp3"
        loops.lame(44100, self.wav(44100, 2, [(1, (441, 735))]), self.path(name), ["-b", "128"])
        self.row(name, "441 Hz left (441 periods), 735 Hz right (735 periods)",
                 "seamless loop: no gap or click at the seam", 3, 44100, 2, 44100)
        name = "loop-22050-mono.mp3"
        loops.lame(22050, self.wav(22050, 1, [(1, 441)]), self.path(name), ["-V", "2"])
        self.row(name, "441 Hz (441 periods)", "seamless loop with 576-sample frames and VBR", 3, 22050, 1, 22050)

    def timed(self):
        """Where in the file the sound is tells when playback started."""
        name = "onset-44100-stereo.mp3"
        encoders.lame(44100, self.wav(44100, 2, [(0.5, 0), (1, LEFT_RIGHT)]), self.path(name), ["-b", "128"])
        self.row(name, "0.5 s of digital silence, then 440 Hz left, 660 Hz right",
                 "when the sound starts; start_ms 500 starts on the tone", 3, 44100, 2, 66150)
        name = "steps-44100-stereo.mp3"
        steps = [(0.5, (f, 1.5 * f)) for f in (330, 440, 550, 660)]
        encoders.lame(44100, self.wav(44100, 2, steps), self.path(name), ["-b", "128"])
        self.row(name, "0.5 s each of 330, 440, 550, 660 Hz left; 1.5 times that right",
                 "where playback starts (start_ms): the pitch tells the time", 3, 44100, 2, 88200)
        # Long enough that a sound started again from the top, or run on
        # ahead by seconds, lands far from where it was last heard.
        name = "sweep-44100-stereo.mp3"
        path = os.path.join(self.tmp, "sweep.wav")
        wav.write(path, 44100, sweep(44100, AMPLITUDE, SWEEP_SECONDS, SWEEP_PITCHES))
        encoders.lame(44100, path, self.path(name), ["-b", "128"])
        (low, high), (right_low, right_high) = SWEEP_PITCHES
        self.row(name, f"a rise from {low} to {high} Hz left, {right_low} to {right_high} Hz right,"
                 f" {SWEEP_SECONDS} s long",
                 "where a sound that stopped goes on: the pitch tells the place to about 10 ms",
                 3, 44100, 2, SWEEP_SECONDS * 44100)

    def junk(self):
        """The seamless loop with what files in the wild carry besides
        their frames (see junk): the loop must go on, at worst without the
        damaged stretch."""
        base = "loop-44100-stereo.mp3"
        with open(self.path(base), "rb") as f:
            audio = f.read()
        for shape, data, what in junk.shapes(audio):
            name = f"loop-{shape}.mp3"
            self.write(name, data)
            self.damaged.append((name, len(data), f"`{base}` {what}"))

    def broken_inputs(self):
        rng = random.Random(RANDOM_SEED)
        with open(self.path(TRUNCATED_FROM), "rb") as f:
            truncated = f.read(TRUNCATED_SIZE)
        for name, data, what in [
            ("broken-empty.mp3", b"", "an empty file"),
            ("broken-text.mp3", TEXT, "two lines of plain text"),
            ("broken-random.mp3", bytes(rng.randrange(256) for _ in range(RANDOM_SIZE)),
             f"random bytes (Python's `random.Random({RANDOM_SEED})`)"),
            ("broken-truncated.mp3", truncated,
             f"the first {TRUNCATED_SIZE} bytes of `{TRUNCATED_FROM}`, cut inside a frame"),
            ("broken-id3-only.mp3", tags.id3_only(), "an ID3v2 tag and no audio"),
            ("broken-huge-tag.mp3", junk.big_picture(b"", "Cut short")[0].ljust(HUGE_TAG_SIZE, b"\0"),
             f"the first {HUGE_TAG_SIZE} bytes of an ID3v2 tag that holds a picture of"
             f" {junk.BIG_PICTURE_BYTES >> 20} MiB before its title, and nothing after them"),
        ]:
            self.write(name, data)
            self.broken.append((name, len(data), what))
