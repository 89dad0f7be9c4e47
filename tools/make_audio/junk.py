"""What files in the wild carry around and inside their audio besides
frames and the usual tags: padding and random bytes after the last frame
(an editor's or a download's), random bytes between two frames (a damaged
download), a trailing tag holding a picture, an ID3v2 tag whose picture
weighs megabytes. The decoder must ride over all of them."""
import random

from . import tags
from .mpeg import frame_header

# Random bytes hold runs that pass for frame headers, each seed its own:
# these were picked for the loop fixture because libmpg123 resyncs onto
# them. After the end of the loop, seed 382 holds two: one of the loop's
# own format and bitrate, and one of another (a decoder that knows the
# sound's length from the Info frame stops before them; one that does not
# decodes them). In the middle, seed 584 holds one of another format that
# one of the loop's own frames follows byte for byte, after a longer one
# that runs on over the loop's next five frames; decoded, they are loud
# noise.
END_SEED, MIDDLE_SEED = 382, 584
JUNK_BYTES = 2048
PICTURE_BYTES, PICTURE_SEED = 5120, 5
BIG_PICTURE_BYTES = 20 * 1024 * 1024


def frame_offsets(data):
    """Where each frame of one unbroken run of frames begins, after a
    leading ID3v2 tag."""
    pos = 0
    if data[:3] == b"ID3":
        pos = 10 + sum((b & 0x7f) << (21 - 7 * k) for k, b in enumerate(data[6:10]))
    offsets = []
    while (h := frame_header(data, pos)) is not None:
        offsets.append(pos)
        pos += h["size"]
    return offsets


def random_bytes(size, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(size))


def shapes(audio):
    """(name, bytes, what it is) for each shape made from audio, a run of
    frames with no tags whose first is its Info frame."""
    offsets = frame_offsets(audio)
    middle = offsets[len(offsets) // 2]
    # Without the Info frame a decoder cannot know where the sound ends, and
    # decodes on into the junk after it.
    bare = audio[offsets[1]:]
    cover = tags.picture(PICTURE_BYTES, PICTURE_SEED)
    return [
        ("ape-picture", audio + tags.ape([("Title", "Looped sine"), ("Cover Art (Front)", b"cover.jpg\0" + cover)]),
         f"with an APEv2 tag after the audio, holding a {PICTURE_BYTES // 1024} KiB picture"),
        ("zeros-end-2k", audio + bytes(JUNK_BYTES), f"with {JUNK_BYTES} zero bytes after the last frame"),
        ("zeros-end-64k", audio + bytes(65536), "with 65536 zero bytes after the last frame"),
        ("random-end-2k", audio + random_bytes(JUNK_BYTES, END_SEED),
         f"with {JUNK_BYTES} random bytes (seed {END_SEED}) after the last frame"),
        ("random-middle-2k", audio[:middle] + random_bytes(JUNK_BYTES, MIDDLE_SEED) + audio[middle:],
         f"with {JUNK_BYTES} random bytes (seed {MIDDLE_SEED}) between the middle two frames, at byte {middle}"),
        ("no-info", bare, "without its Info frame (no gapless header: each pass has the encoder's delay and padding)"),
        ("no-info-random-end-2k", bare + random_bytes(JUNK_BYTES, END_SEED),
         f"without its Info frame, with {JUNK_BYTES} random bytes (seed {END_SEED}) after the last frame"),
    ]


def big_picture(audio, title):
    """The parts of audio behind an ID3v2.3 tag that holds a picture of
    BIG_PICTURE_BYTES and then the title: bytes, and an int for a run of
    that many zero bytes (the picture) that a file can leave as a hole."""
    title_frame = tags.id3v2_frame("TIT2", b"\0" + title.encode("latin-1"))
    head = tags.apic_head(BIG_PICTURE_BYTES)
    size = len(head) + BIG_PICTURE_BYTES + len(title_frame)
    return [b"ID3\x03\x00\x00" + tags.syncsafe(size) + head, BIG_PICTURE_BYTES, title_frame + audio]


def write_parts(path, parts):
    """Writes parts (see big_picture), the runs of zeros as holes."""
    with open(path, "wb") as f:
        for part in parts:
            if isinstance(part, int):
                f.seek(part, 1)
            else:
                f.write(part)
        f.truncate()
