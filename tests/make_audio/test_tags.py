"""The tag writers' exact bytes, and the inspector finding the audio
between them: a reader and a writer that agree only with each other would
not show in the fixtures."""
import unittest

from handmade import frame
from make_audio import tags
from make_audio.examine import find_tags, inspect

COMMENT = b"\0eng\0Synthesized by tools/make-audio."


class Writers(unittest.TestCase):

    def test_id3v2_frames_and_syncsafe_size(self):
        body = (b"TIT2\0\0\0\x02\0\0" + b"\0T"
                + b"TPE1\0\0\0\x03\0\0" + b"\0Ab"
                + b"COMM\0\0\0\x25\0\0" + COMMENT
                + b"\0" * 200)
        self.assertEqual(len(body), 272)
        # 272 = 2 * 128 + 16: seven bits a byte.
        self.assertEqual(tags.id3v2("T", "Ab", 200), b"ID3\x03\0\0" + b"\0\0\x02\x10" + body)

    def test_id3v1_fields_at_their_offsets(self):
        tag = tags.id3v1("A title longer than thirty characters", "Artist")
        self.assertEqual(len(tag), 128)
        fields = [tag[0:3], tag[3:33], tag[33:63], tag[63:93], tag[93:97], tag[97:125], tag[125:127], tag[127:]]
        self.assertEqual(fields, [
            b"TAG", b"A title longer than thirty cha", b"Artist".ljust(30, b"\0"),
            b"tambro tests".ljust(30, b"\0"), b"2024", b"ID3v1 tag".ljust(28, b"\0"),
            b"\0\x01",      # ID3v1.1: track 1
            b"\xff",        # no genre
        ])

    def test_unsynchronisation_puts_a_zero_after_each_false_sync(self):
        cases = [
            (b"\xff\xfe", b"\xff\x00\xfe"),            # a UTF-16 byte order mark
            (b"\xff\x00", b"\xff\x00\x00"),            # a zero that must stay one
            (b"\xff\x7f\xff", b"\xff\x7f\xff\x00"),  # a last 0xFF
            (b"\xfe\xff\xdf", b"\xfe\xff\xdf"),        # nothing that looks like a sync
        ]
        for data, expected in cases:
            with self.subTest(data=data):
                self.assertEqual(tags.unsynchronise(data), expected)

    def test_id3v24_sizes_and_extended_header(self):
        frame = tags.id3v2_frame("TIT2", b"\3" + b"x" * 200, 4)
        # 201 = 128 + 73, seven bits a byte in version 4.
        self.assertEqual(frame[:10], b"TIT2\0\0\x01\x49\0\0")
        tag = tags.id3v2_tag(frame, version=4, extended=True)
        # Flags: the extended header; then it, counting its own six bytes.
        self.assertEqual(tag[:16], b"ID3\x04\0\x40" + tags.syncsafe(6 + len(frame)) + b"\0\0\0\x06\x01\0")

    def test_ape_header_items_and_footer(self):
        item = b"\x02\0\0\0" + b"\0\0\0\0" + b"Title\0" + b"Ab"
        # The size counts the items and the footer; both blocks say a header is there.
        header = b"APETAGEX" + b"\xd0\x07\0\0" + b"\x30\0\0\0" + b"\x01\0\0\0" + b"\0\0\0\xa0" + b"\0" * 8
        footer = b"APETAGEX" + b"\xd0\x07\0\0" + b"\x30\0\0\0" + b"\x01\0\0\0" + b"\0\0\0\x80" + b"\0" * 8
        self.assertEqual(tags.ape([("Title", "Ab")]), header + item + footer)


class AroundAudio(unittest.TestCase):

    def test_the_inspector_finds_each_tag_and_the_audio_between(self):
        audio = frame() * 3
        cases = [
            (["id3v2"], ["ID3v2"]),
            (["id3v1"], ["ID3v1"]),
            (["ape"], ["APEv2"]),
            (["ape", "id3v1"], ["APEv2", "ID3v1"]),
            (["id3v2", "ape", "id3v1"], ["ID3v2", "APEv2", "ID3v1"]),
        ]
        for kinds, found in cases:
            with self.subTest(kinds=kinds):
                data = tags.wrap(audio, "Tagged sine", "tambro tests", kinds)
                names, start, end = find_tags(data)
                self.assertEqual(names, found)
                self.assertEqual(data[start:end], audio)
                self.assertEqual(inspect(data)["samples"], 3 * 1152)


if __name__ == "__main__":
    unittest.main()
