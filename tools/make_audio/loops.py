"""Seamless loops. An encoder that meets a loop's hard start and end spreads
its coding error around them, and a loop of the decoded file then clicks at
the seam. So the loop is encoded with its own end before it and its own
start after it, and the LAME header's delay and padding grow to cut exactly
those off again: a gapless decoder gives the loop alone, coded as if it had
always run on."""
import array
import os

from . import encoders, wav
from .mpeg import BadFile, frame_header, info_tag

# The lead-in spans one and a half of the codec's 1152-sample frames; a
# longer one made VBR files start with silence in libmpg123, which begins
# decoding only a few frames before the first sample it keeps, short of the
# data those frames borrow from earlier ones.
BEFORE, AFTER = 1728, 2048


def wrap(pcm, nch, pre, post):
    """Interleaved samples of a loop, with its last pre frames before it and
    its first post frames after it."""
    n = len(pcm) // nch
    out = array.array("h")
    for i in [k % n for k in range(n - pre, n)] + list(range(n)) + [k % n for k in range(post)]:
        out.extend(pcm[i * nch:(i + 1) * nch])
    return out


def crc16(data):
    """The LAME header's CRC: CRC-16 with polynomial 0x8005, bits reflected."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0xa001 if crc & 1 else 0)
    return crc


def trim(data, pre, post):
    """An MP3 with pre more samples of encoder delay and post more of padding
    in its LAME header, which keeps its CRC."""
    data = bytearray(data)
    h = frame_header(data, 0)
    tag = info_tag(data, 0, h) if h else None
    if not tag or tag["delay"] is None:
        raise BadFile("no LAME header to trim with")
    at = tag["lame_at"]
    if crc16(data[:at + 34]) != int.from_bytes(data[at + 34:at + 36], "big"):
        raise BadFile("the LAME header CRC does not check out")
    delay, padding = tag["delay"] + pre, tag["padding"] + post
    if delay > 0xfff or padding > 0xfff:
        raise BadFile(f"delay {delay} or padding {padding} does not fit in 12 bits")
    data[at + 21:at + 24] = bytes([delay >> 4, ((delay & 0xf) << 4) | (padding >> 8), padding & 0xff])
    data[at + 34:at + 36] = crc16(data[:at + 34]).to_bytes(2, "big")
    return bytes(data)


def lame(rate, src, out, options):
    """An MP3 of the loop in the WAV file src by encoders.lame, trimmed to the loop."""
    wrapped, untrimmed = src + ".wrapped.wav", src + ".wrapped.mp3"
    rate_read, nch, pcm = wav.read_pcm(src)
    wav.write_pcm(wrapped, rate_read, nch, wrap(pcm, nch, BEFORE, AFTER))
    encoders.lame(rate, wrapped, untrimmed, options)
    with open(untrimmed, "rb") as f:
        data = f.read()
    try:
        data = trim(data, BEFORE, AFTER)
    except BadFile as e:
        raise BadFile(f"{out}: {e}") from None
    with open(out, "wb") as f:
        f.write(data)
    os.remove(wrapped)
    os.remove(untrimmed)
