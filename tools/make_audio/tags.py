"""The tags that files in the wild carry around their audio: ID3v2 at the
front, APEv2 and then ID3v1 at the end. The decoder must skip them all."""
import random
import struct


def syncsafe(n):
    """A 28-bit size in four bytes of seven bits, as ID3v2 stores it."""
    return bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])


def id3v2_frame(fid, payload, version=3):
    """One ID3v2 frame: version 4 stores its size seven bits a byte."""
    size = syncsafe(len(payload)) if version == 4 else struct.pack(">I", len(payload))
    return fid.encode() + size + b"\0\0" + payload


def unsynchronise(data):
    """ID3v2's unsynchronisation: a zero after every 0xFF that a zero or a
    byte of 0xE0 or more follows, and after a last 0xFF, so that nothing in
    the tag looks like a frame's sync."""
    out = bytearray()
    for i, b in enumerate(data):
        out.append(b)
        if b == 0xff and (i + 1 == len(data) or data[i + 1] == 0 or data[i + 1] >= 0xe0):
            out.append(0)
    return bytes(out)


def id3v2_tag(frames, version=3, unsync=False, extended=False, padding=0):
    """An ID3v2.3 or 2.4 tag of frames (bytes), optionally unsynchronised
    and with an extended header (no CRC, no restrictions), then padding
    zero bytes."""
    flags, body = 0, frames
    if extended:
        # Version 3 counts the header's size without itself, version 4 with.
        head = struct.pack(">I", 6) + b"\0\0" + b"\0\0\0\0" if version == 3 else syncsafe(6) + b"\x01\0"
        body, flags = head + body, flags | 0x40
    if unsync:
        body, flags = unsynchronise(body), flags | 0x80
    body += b"\0" * padding
    return b"ID3" + bytes([version, 0, flags]) + syncsafe(len(body)) + body


def id3v2(title, artist, padding):
    """An ID3v2.3 tag: title, artist and a comment, then padding zero bytes."""
    return id3v2_tag(id3v2_frame("TIT2", b"\0" + title.encode("latin-1"))
                     + id3v2_frame("TPE1", b"\0" + artist.encode("latin-1"))
                     + id3v2_frame("COMM", b"\0eng\0" + b"Synthesized by tools/make-audio."),
                     padding=padding)


def picture(size, seed):
    """size bytes standing for a JPEG picture: its start and end markers
    around random bytes, which hold 0xFF bytes as compressed pictures do."""
    rng = random.Random(seed)
    return b"\xff\xd8\xff\xe0" + bytes(rng.randrange(256) for _ in range(size - 6)) + b"\xff\xd9"


def apic_head(picture_size):
    """An ID3v2.3 APIC frame's header and the fields before its picture
    (Latin-1, JPEG, the front cover, no description), for a picture of
    picture_size bytes."""
    fields = b"\0" + b"image/jpeg\0" + b"\x03" + b"\0"
    return b"APIC" + struct.pack(">I", len(fields) + picture_size) + b"\0\0" + fields


def id3v1(title, artist):
    """An ID3v1.1 tag: the comment's last two bytes hold a zero and the track number."""
    def field(text, size):
        return text.encode("latin-1")[:size].ljust(size, b"\0")
    return (b"TAG" + field(title, 30) + field(artist, 30) + field("tambro tests", 30)
            + b"2024" + field("ID3v1 tag", 28) + b"\0\x01" + bytes([255]))


def ape(items):
    """An APEv2 tag of (key, value) items, with both header and footer; a
    value of bytes is a binary item, a str a text one."""
    body = b""
    for key, value in items:
        binary = isinstance(value, bytes)
        v = value if binary else value.encode("utf-8")
        body += struct.pack("<II", len(v), 2 if binary else 0) + key.encode("ascii") + b"\0" + v
    size = len(body) + 32           # items and footer, not the header
    has_header, is_header = 1 << 31, 1 << 29

    def block(flags):
        return b"APETAGEX" + struct.pack("<IIII", 2000, size, len(items), flags) + b"\0" * 8
    return block(has_header | is_header) + body + block(has_header)


def wrap(audio, title, artist, kinds):
    """audio with the tags named in kinds ("id3v2", "ape", "id3v1") around it."""
    head = id3v2(title, artist, 1024) if "id3v2" in kinds else b""
    tail = b""
    if "ape" in kinds:
        tail += ape([("Title", title), ("Artist", artist),
                     ("Comment", "APEv2 tag written by tools/make-audio")])
    if "id3v1" in kinds:
        tail += id3v1(title, artist)
    return head + audio + tail


def id3_only():
    """A file of an ID3v2 tag and no audio."""
    return id3v2("No audio", "tambro tests", 256)
