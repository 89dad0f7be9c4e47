"""The command line of tools/make-audio.

  tools/make-audio              regenerate the committed files
  tools/make-audio --long DIR   write long versions of the tune (1 s, 30 s,
                                10 min) into DIR for benchmarks; not committed
  tools/make-audio --junk DIR   write the tune with junk around and inside it,
                                and behind a tag with a 20 MiB picture, into
                                DIR for benchmarks; not committed

Needs sox, lame and twolame (tools/setup audio)."""
import os
import shutil
import subprocess
import sys
import tempfile

from . import encoders, examine, fixtures, junk, loops, tags, tune, wav
from .mpeg import BadFile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LONG = [("1s", 1), ("30s", 30), ("10min", 600)]


def make_music(root, tmp):
    """music/enigma.mp3: the tune, looped seamlessly, CBR 128 kbit/s, with an ID3v2 tag."""
    tune_wav, tune_mp3 = os.path.join(tmp, "tune.wav"), os.path.join(tmp, "tune.mp3")
    wav.write(tune_wav, tune.RATE, tune.render())
    loops.lame(tune.RATE, tune_wav, tune_mp3, ["-b", "128"])
    with open(tune_mp3, "rb") as f:
        audio = f.read()
    path = os.path.join(root, "music", "enigma.mp3")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(tags.wrap(audio, "Enigma", "tambro-demo", ["id3v2"]))
    examine.check(path, "1", 3, tune.RATE, 2, tune.LENGTH)
    return path


def make_fixtures(root, tmp):
    folder = os.path.join(root, "tests", "fixtures")
    os.makedirs(folder, exist_ok=True)
    # What is no longer made must not stay behind.
    for name in os.listdir(folder):
        if name.endswith((".mp1", ".mp2", ".mp3")):
            os.remove(os.path.join(folder, name))
    fixtures.Fixtures(folder, tmp).make()
    return folder


def make_long(folder, tmp):
    """The tune repeated to each length of LONG, CBR 128 kbit/s, not looped:
    what a user's long file would be."""
    os.makedirs(folder, exist_ok=True)
    tune_wav, long_wav = os.path.join(tmp, "tune.wav"), os.path.join(tmp, "long.wav")
    wav.write(tune_wav, tune.RATE, tune.render())
    for name, seconds in LONG:
        out = os.path.join(folder, f"tune-{name}.mp3")
        encoders.repeat(tune_wav, long_wav, seconds // tune.SECONDS + 1, seconds)
        encoders.lame(tune.RATE, long_wav, out, ["-b", "128"])
        print(out)


def make_junk(folder):
    """The committed tune's frames with each of junk's shapes, and behind a
    tag with a big picture (a hole in the file), beside the tune itself."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(ROOT, "music", "enigma.mp3"), "rb") as f:
        data = f.read()
    _, start, end = examine.find_tags(data)
    audio = data[start:end]
    outputs = [("tune.mp3", data)] + [(f"tune-{shape}.mp3", made) for shape, made, _ in junk.shapes(audio)]
    for name, made in outputs:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(made)
    outputs.append(("tune-picture-20mib.mp3", None))
    junk.write_parts(os.path.join(folder, outputs[-1][0]), junk.big_picture(audio, "Enigma"))
    for name, _ in outputs:
        print(os.path.join(folder, name))


def folder_size(folder):
    paths = [os.path.join(d, name) for d, _, names in os.walk(folder) for name in names]
    return sum(os.path.getsize(p) for p in paths), len(paths)


def main(argv):
    for tool in encoders.TOOLS:
        if shutil.which(tool) is None:
            print(f"make-audio: {tool} is not installed (tools/setup audio)", file=sys.stderr)
            return 1
    if argv and (argv[0] not in ("--long", "--junk") or len(argv) != 2):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        with tempfile.TemporaryDirectory(prefix="make-audio-") as tmp:
            if argv:
                (make_long(argv[1], tmp) if argv[0] == "--long" else make_junk(argv[1]))
                return 0
            music = make_music(ROOT, tmp)
            folder = make_fixtures(ROOT, tmp)
    except BadFile as e:
        print(f"make-audio: {e}", file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as e:
        print(f"make-audio: {' '.join(e.cmd)} failed with status {e.returncode}", file=sys.stderr)
        return 1
    size, count = folder_size(folder)
    print(f"{os.path.relpath(music, ROOT)}: {os.path.getsize(music)} bytes")
    print(f"{os.path.relpath(folder, ROOT)}: {size} bytes in {count} files")
    return 0
