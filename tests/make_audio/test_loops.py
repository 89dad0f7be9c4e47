"""A loop's wrapping before encoding and the LAME header's trim after it,
and the 16-bit WAV files between them."""
import array
import os
import tempfile
import unittest

from handmade import frame, info_frame
from make_audio import loops, wav
from make_audio.mpeg import BadFile, frame_header, info_tag


class Wrap(unittest.TestCase):

    def test_the_loops_end_before_it_and_its_start_after_it(self):
        cases = [  # samples, channels, pre, post, expected
            (range(10), 1, 3, 4, [7, 8, 9, *range(10), 0, 1, 2, 3]),
            ([0, 100, 1, 101, 2, 102], 2, 1, 2, [2, 102, 0, 100, 1, 101, 2, 102, 0, 100, 1, 101]),
            # Longer than the loop: it goes round again.
            (range(2), 1, 3, 3, [1, 0, 1, 0, 1, 0, 1, 0]),
        ]
        for samples, nch, pre, post, expected in cases:
            with self.subTest(nch=nch, pre=pre, post=post):
                self.assertEqual(list(loops.wrap(array.array("h", samples), nch, pre, post)), expected)


class Trim(unittest.TestCase):

    def test_crc_is_the_reflected_0x8005_one(self):
        self.assertEqual(loops.crc16(b"123456789"), 0xbb3d)    # the check value of that CRC

    def test_delay_and_padding_grow_and_the_crc_follows(self):
        info, lame = info_frame(2, delay=1105, padding=1000, crc=loops.crc16)
        data = info + frame() * 2
        trimmed = loops.trim(data, 1728, 2048)
        tag = info_tag(trimmed, 0, frame_header(trimmed, 0))
        self.assertEqual((tag["delay"], tag["padding"]), (1105 + 1728, 1000 + 2048))
        self.assertEqual(int.from_bytes(trimmed[lame + 34:lame + 36], "big"), loops.crc16(trimmed[:lame + 34]))
        # Nothing else changes.
        self.assertEqual(trimmed[:lame + 21] + trimmed[lame + 24:lame + 34] + trimmed[lame + 36:],
                         data[:lame + 21] + data[lame + 24:lame + 34] + data[lame + 36:])

    def test_refused(self):
        good, lame = info_frame(2, delay=1105, padding=1000, crc=loops.crc16)
        bad_crc = bytearray(good)
        bad_crc[lame + 35] ^= 1
        cases = [
            (frame() * 2, 0, 0, "no LAME header to trim with"),
            (bytes(bad_crc), 0, 0, "the LAME header CRC does not check out"),
            (good, 4096 - 1105, 0, "delay 4096 or padding 1000 does not fit in 12 bits"),
            (good, 0, 4096 - 1000, "delay 1105 or padding 4096 does not fit in 12 bits"),
        ]
        for data, pre, post, message in cases:
            with self.subTest(message):
                with self.assertRaises(BadFile) as caught:
                    loops.trim(data + frame() * 2, pre, post)
                self.assertEqual(str(caught.exception), message)


class Wav(unittest.TestCase):

    def test_rounded_clipped_and_interleaved(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "t.wav")
            # 0.5 of full scale is 16383.5, rounded to even: the fixtures peak at 16384.
            wav.write(path, 8000, [[0.5, -0.5, 1.5, -1.5], [0.25, 1.0, -1.0, 0.0]])
            rate, nch, pcm = wav.read_pcm(path)
        self.assertEqual((rate, nch), (8000, 2))
        self.assertEqual(list(pcm), [16384, 8192, -16384, 32767, 32767, -32767, -32768, 0])


if __name__ == "__main__":
    unittest.main()
