"""Frame headers and whole-file inspection on tiny hand-made inputs: what
the fixtures' own checks rest on."""
import unittest

from handmade import MONO, frame, header, info_frame
from make_audio.examine import inspect
from make_audio.mpeg import BadFile, frame_header


class FrameHeader(unittest.TestCase):

    def test_sizes_and_samples_a_frame_by_version_and_layer(self):
        cases = [  # header fields, (version, layer, kbit/s, Hz, bytes, samples)
            (dict(), ("1", 3, 128, 44100, 417, 1152)),
            (dict(padding=1), ("1", 3, 128, 44100, 418, 1152)),
            (dict(rate=1), ("1", 3, 128, 48000, 384, 1152)),
            (dict(version="2", bitrate=8), ("2", 3, 64, 22050, 208, 576)),
            (dict(version="2.5", bitrate=1, rate=2), ("2.5", 3, 8, 8000, 72, 576)),
            (dict(layer=2, bitrate=10), ("1", 2, 192, 44100, 626, 1152)),
            # Layer II keeps 1152 samples a frame in MPEG-2, unlike Layer III.
            (dict(version="2", layer=2, bitrate=8), ("2", 2, 64, 22050, 417, 1152)),
            # Layer I counts four-byte slots, padding one slot.
            (dict(layer=1, bitrate=4, padding=1), ("1", 1, 128, 44100, 140, 384)),
            (dict(version="2", layer=1, bitrate=4), ("2", 1, 64, 22050, 136, 384)),
        ]
        for fields, (version, layer, kbps, rate, size, spf) in cases:
            with self.subTest(**fields):
                h = frame_header(header(**fields), 0)
                self.assertEqual((h["version"], h["layer"], h["kbps"], h["rate"], h["size"], h["spf"]),
                                 (version, layer, kbps, rate, size, spf))

    def test_mode_and_crc(self):
        h = frame_header(header(mode=MONO, crc=True), 0)
        self.assertEqual((h["mode"], h["crc"]), ("mono", True))
        h = frame_header(header(), 0)
        self.assertEqual((h["mode"], h["crc"]), ("joint stereo", False))

    def test_no_header(self):
        good = header()
        cases = {
            "free format": header(bitrate=0),
            "bitrate index 15": header(bitrate=15),
            "reserved rate": header(rate=3),
            "reserved layer": bytes([0xff, good[1] & ~0x06]) + good[2:],
            "reserved version": bytes([0xff, good[1] & ~0x18 | 0x08]) + good[2:],
            "no sync": bytes([0xff, 0x1b]) + good[2:],
            "cut short": good[:3],
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.assertIsNone(frame_header(data, 0))


class Inspect(unittest.TestCase):

    def test_constant_and_variable_bitrate(self):
        i = inspect(frame() * 3)
        self.assertEqual((i["samples"], i["gapless"], i["coding"]), (3456, False, "CBR 128 kbit/s"))
        # 417 and 522 bytes over two frames of 1152 samples at 44100 Hz: 143.8 kbit/s.
        i = inspect(frame() + frame(522, bitrate=10))
        self.assertEqual(i["coding"], "VBR, mean 144 kbit/s")

    def test_info_frame_is_not_audio_and_its_delay_and_padding_are_cut(self):
        # lame's own delay, 1105, shares a byte with the padding.
        info, _ = info_frame(3, delay=1105, padding=1000)
        i = inspect(info + frame() * 3)
        self.assertEqual((i["samples"], i["gapless"], i["coding"]), (3 * 1152 - 2105, True, "CBR 128 kbit/s"))
        # lame's ABR methods name the target rate; the mean leaves out the Info frame.
        for method in (2, 9):
            info, _ = info_frame(2, delay=0, padding=0, method=method, abr=150)
            i = inspect(info + frame() + frame(522, bitrate=10))
            self.assertEqual(i["coding"], "ABR 150 kbit/s (mean 144)")

    def test_refused(self):
        info, _ = info_frame(2, delay=0, padding=0)
        cases = [
            (b"\0" + frame(), "no MPEG audio frame at byte 0"),
            (frame() * 2 + frame()[:100], "broken frame at byte 834"),
            (frame() + b"\0" * 10 + frame(), "broken frame at byte 417"),
            (frame() + frame(384, rate=1), "rate changes between frames"),
            (frame() + frame(mode=MONO), "mode changes between frames"),
            (info + frame() * 3, "Info tag counts 2 frames, file has 3"),
        ]
        for data, message in cases:
            with self.subTest(message):
                with self.assertRaises(BadFile) as caught:
                    inspect(data)
                self.assertEqual(str(caught.exception), message)


if __name__ == "__main__":
    unittest.main()
