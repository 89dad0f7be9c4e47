"""Tiny MPEG audio inputs made by hand, bit by bit from the format, not by
the code under test."""
import struct

VERSION_BITS = {"1": 3, "2": 2, "2.5": 0}
LAYER_BITS = {1: 3, 2: 2, 3: 1}
JOINT_STEREO, MONO = 1, 3


def header(version="1", layer=3, bitrate=9, rate=0, padding=0, mode=JOINT_STEREO, crc=False):
    """Four header bytes; bitrate and rate are the indexes the header holds
    (by default MPEG-1 Layer III, 128 kbit/s, 44100 Hz)."""
    return bytes([0xff, 0xe0 | VERSION_BITS[version] << 3 | LAYER_BITS[layer] << 1 | (0 if crc else 1),
                  bitrate << 4 | rate << 2 | padding << 1, mode << 6])


def frame(size=417, **fields):
    """A frame of silence: the header, then zeros up to size bytes (417 for
    the default header)."""
    return header(**fields).ljust(size, b"\0")


def info_frame(frames, delay, padding, method=0, abr=0, crc=None):
    """An Info frame for 128 kbit/s 44100 Hz joint stereo (after 32 bytes of
    side information) that counts frames, with a LAME header holding the
    encoder's delay and padding, the coding method and the ABR rate; crc is
    a function giving the LAME header's CRC of the bytes before it."""
    data = bytearray(frame())
    at = 4 + 32
    data[at:at + 12] = b"Info" + struct.pack(">II", 1, frames)     # flags: the frame count only
    lame = at + 12
    data[lame:lame + 9] = b"LAME3.100"
    data[lame + 9] = method
    data[lame + 20] = abr
    data[lame + 21:lame + 24] = bytes([delay >> 4, (delay & 0xf) << 4 | padding >> 8, padding & 0xff])
    if crc:
        data[lame + 34:lame + 36] = crc(bytes(data[:lame + 34])).to_bytes(2, "big")
    return bytes(data), lame
