"""The tags that files in the wild carry around their audio: ID3v2 at the
front, APEv2 and then ID3v1 at the end. The decoder must skip them all."""
import struct


def syncsafe(n):
    """A 28-bit size in four bytes of seven bits, as ID3v2 stores it."""
    return bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])


def id3v2(title, artist, padding):
    """An ID3v2.3 tag: title, artist and a comment, then padding zero bytes."""
    def frame(fid, payload):
        return fid.encode() + struct.pack(">I", len(payload)) + b"\0\0" + payload
    body = (frame("TIT2", b"\0" + title.encode("latin-1"))
            + frame("TPE1", b"\0" + artist.encode("latin-1"))
            + frame("COMM", b"\0eng\0" + b"Synthesized by tools/make-audio.")
            + b"\0" * padding)
    return b"ID3\x03\x00\x00" + syncsafe(len(body)) + body


def id3v1(title, artist):
    """An ID3v1.1 tag: the comment's last two bytes hold a zero and the track number."""
    def field(text, size):
        return text.encode("latin-1")[:size].ljust(size, b"\0")
    return (b"TAG" + field(title, 30) + field(artist, 30) + field("tambro tests", 30)
            + b"2024" + field("ID3v1 tag", 28) + b"\0\x01" + bytes([255]))


def ape(items):
    """An APEv2 tag of (key, value) items, with both header and footer."""
    body = b""
    for key, value in items:
        v = value.encode("utf-8")
        body += struct.pack("<II", len(v), 0) + key.encode("ascii") + b"\0" + v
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
