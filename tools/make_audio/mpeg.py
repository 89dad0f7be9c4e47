"""MPEG audio frame headers, and the Xing/Info frame with the encoder's
LAME header that an encoder may put first."""
import struct

# kbit/s by (version, layer) and bitrate index; MPEG-2.5 uses MPEG-2's.
BITRATES = {
    ("1", 1): [0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
    ("1", 2): [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
    ("1", 3): [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
    ("2", 1): [0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256],
    ("2", 2): [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
}
BITRATES[("2", 3)] = BITRATES[("2", 2)]
# Hz by version and sample rate index.
RATES = {"1": [44100, 48000, 32000], "2": [22050, 24000, 16000], "2.5": [11025, 12000, 8000]}
VERSIONS = {3: "1", 2: "2", 0: "2.5"}
LAYERS = {3: 1, 2: 2, 1: 3}
MODES = ["stereo", "joint stereo", "dual channel", "mono"]


class BadFile(Exception):
    """A file that is not what it was made to be."""


def version_of(rate):
    """The MPEG version that has this sample rate."""
    return next(v for v, rates in RATES.items() if rate in rates)


def frame_header(data, pos):
    """The frame header at pos as a dict, or None where there is none."""
    if pos + 4 > len(data) or data[pos] != 0xff or data[pos + 1] & 0xe0 != 0xe0:
        return None
    b1, b2, b3 = data[pos + 1], data[pos + 2], data[pos + 3]
    version, layer = VERSIONS.get((b1 >> 3) & 3), LAYERS.get((b1 >> 1) & 3)
    bri, sri = b2 >> 4, (b2 >> 2) & 3
    if version is None or layer is None or bri in (0, 15) or sri == 3:
        return None
    kbps = BITRATES[("1" if version == "1" else "2", layer)][bri]
    rate = RATES[version][sri]
    pad = (b2 >> 1) & 1
    if layer == 1:
        size, spf = (12000 * kbps // rate + pad) * 4, 384
    elif layer == 2 or version == "1":
        size, spf = 144000 * kbps // rate + pad, 1152
    else:
        size, spf = 72000 * kbps // rate + pad, 576
    return dict(version=version, layer=layer, kbps=kbps, rate=rate, size=size, spf=spf,
                crc=not (b1 & 1), mode=MODES[b3 >> 6])


def info_tag(data, pos, h):
    """The Xing/Info frame at pos, whose header is h, with the encoder's
    delay and padding when a LAME header follows it; None if it is an
    ordinary frame."""
    if h["layer"] != 3:
        return None
    mono = h["mode"] == "mono"
    side = (17 if mono else 32) if h["version"] == "1" else (9 if mono else 17)
    # lame leaves the CRC's two bytes out of the offset even when it writes them.
    for at in (pos + 4 + side, pos + 6 + side):
        kind = data[at:at + 4]
        if kind in (b"Xing", b"Info"):
            break
    else:
        return None
    flags = struct.unpack(">I", data[at + 4:at + 8])[0]
    at += 8
    frames = None
    if flags & 1:
        frames = struct.unpack(">I", data[at:at + 4])[0]
        at += 4
    at += (4 if flags & 2 else 0) + (100 if flags & 4 else 0) + (4 if flags & 8 else 0)
    tag = dict(kind=kind.decode(), frames=frames, delay=None, padding=None, method=None,
               lame_at=None)
    if data[at:at + 4] == b"LAME":
        tag["lame_at"] = at
        tag["method"] = data[at + 9] & 0x0f
        tag["abr"] = data[at + 20]
        d = data[at + 21:at + 24]
        tag["delay"] = (d[0] << 4) | (d[1] >> 4)
        tag["padding"] = ((d[1] & 0x0f) << 8) | d[2]
    return tag
