"""What an MPEG audio file holds, read from its own bytes: format, length
after gapless trimming, coding and tags; and the check that a file made
here is what it was made to be."""
import struct

from .mpeg import BadFile, frame_header, info_tag

LAYER_NAMES = {1: "I", 2: "II", 3: "III"}


def find_tags(data):
    """The names of the tags found, in file order, and where the audio
    between them begins and ends."""
    pos, end, tags, id3v1_found = 0, len(data), [], False
    if data[:3] == b"ID3":
        pos = 10 + sum((b & 0x7f) << (21 - 7 * k) for k, b in enumerate(data[6:10]))
        tags.append("ID3v2")
    if end >= 128 and data[end - 128:end - 125] == b"TAG":
        end -= 128
        id3v1_found = True
    # APEv2 sits before an ID3v1 tag when both are there.
    if end >= 32 and data[end - 32:end - 24] == b"APETAGEX":
        size, _, flags = struct.unpack("<III", data[end - 20:end - 8])
        end -= size + (32 if flags & (1 << 31) else 0)
        tags.append("APEv2")
    if id3v1_found:
        tags.append("ID3v1")
    return tags, pos, end


def inspect(data):
    """A dict of what the file's bytes hold; BadFile if they are not one
    unbroken run of frames of one format."""
    tags, pos, end = find_tags(data)
    first = frame_header(data, pos)
    if first is None:
        raise BadFile(f"no MPEG audio frame at byte {pos}")
    xing = info_tag(data, pos, first)
    frames, kbps = [], set()
    at = pos
    while at < end:
        h = frame_header(data, at)
        if h is None or at + h["size"] > end:
            raise BadFile(f"broken frame at byte {at}")
        if not (xing and at == pos):
            frames.append(h)
            kbps.add(h["kbps"])
        at += h["size"]
    for h in frames:
        for key in ("version", "layer", "rate", "mode"):
            if h[key] != first[key]:
                raise BadFile(f"{key} changes between frames")
    samples = len(frames) * first["spf"]
    gapless = bool(xing and xing["delay"] is not None)
    if gapless:
        if xing["frames"] != len(frames):
            raise BadFile(f'Info tag counts {xing["frames"]} frames, file has {len(frames)}')
        samples -= xing["delay"] + xing["padding"]
    seconds = samples / first["rate"]
    avg = 8 * (end - pos - (first["size"] if xing else 0)) / (len(frames) * first["spf"] / first["rate"]) / 1000
    if len(kbps) == 1:
        coding = f'CBR {first["kbps"]} kbit/s'
    elif xing and xing["method"] in (2, 9):
        coding = f'ABR {xing["abr"]} kbit/s (mean {avg:.0f})'
    else:
        coding = f"VBR, mean {avg:.0f} kbit/s"
    return dict(first, samples=samples, seconds=seconds, gapless=gapless, coding=coding,
                tags=tags, channels=1 if first["mode"] == "mono" else 2, bytes=len(data))


def cells(i):
    """The README's cells for what inspect() found: format, rate, channels,
    length, coding."""
    extras = [i["coding"], i["mode"]] + (["CRC"] if i["crc"] else []) + i["tags"]
    if not i["gapless"]:
        extras.append("no gapless header")
    length = f'{i["seconds"]:.3f} s' + ("" if i["gapless"] else " (whole frames)")
    return [f'MPEG-{i["version"]} Layer {LAYER_NAMES[i["layer"]]}', str(i["rate"]), str(i["channels"]),
            length, ", ".join(extras)]


def check(path, version, layer, rate, channels, samples=None):
    """Fails (BadFile) unless the file is what it was made to be, samples
    being its length after gapless trimming; gives what inspect() found."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        i = inspect(data)
        want = dict(version=version, layer=layer, rate=rate, channels=channels)
        for key, value in want.items():
            if i[key] != value:
                raise BadFile(f"{key} is {i[key]}, expected {value}")
        if samples is not None and samples != i["samples"]:
            raise BadFile(f'{i["samples"]} samples after gapless trimming, expected {samples}')
    except BadFile as e:
        raise BadFile(f"{path}: {e}") from None
    return i
