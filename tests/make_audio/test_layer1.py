"""The Layer I writer's packing, read back bit by bit with the format's own
dequantization: the fixtures show only that one decoder accepts two files."""
import math
import unittest

from make_audio import layer1
from make_audio.mpeg import frame_header


class BitReader:
    def __init__(self, data):
        self.value, self.left = int.from_bytes(data, "big"), 8 * len(data)

    def get(self, n):
        self.left -= n
        return (self.value >> self.left) & ((1 << n) - 1)


def read_frame(data, nch):
    """The fields of one frame with no CRC, by the format's layout."""
    bits = BitReader(data)
    head = dict(sync=bits.get(12), id=bits.get(1), layer=bits.get(2), no_crc=bits.get(1),
                bitrate=bits.get(4), rate=bits.get(2), padding=bits.get(1), private=bits.get(1),
                mode=bits.get(2), extension=bits.get(2), copyright=bits.get(1), original=bits.get(1),
                emphasis=bits.get(2))
    allocation = [[bits.get(4) for _ in range(nch)] for _ in range(32)]
    # Only subband 0 is coded, so it alone has scale factors and samples.
    scales = [bits.get(6) for _ in range(nch)]
    codes = [[bits.get(15) for _ in range(nch)] for _ in range(12)]
    rest = bits.value & ((1 << bits.left) - 1)
    return head, allocation, scales, codes, rest


def dequantize(code, index, nb=15):
    """The decoder's formula: the code's top bit inverted makes a two's
    complement fraction, which is scaled by 2**nb / (2**nb - 1), offset
    and multiplied by the scale factor."""
    fraction = (code ^ (1 << (nb - 1))) / (1 << (nb - 1))
    if fraction >= 1:
        fraction -= 2
    return 2 ** nb / (2 ** nb - 1) * (fraction + 2 ** (1 - nb)) * 2.0 ** (1 - index / 3)


class Layer1(unittest.TestCase):

    def test_frames_read_back_as_written(self):
        cases = [  # rate, kbit/s, pitches, (id bit, bitrate index, rate index, mode), frame bytes
            (44100, 128, (220.0, 330.0), (1, 4, 0, 0), 136),
            (22050, 64, (165.0,), (0, 4, 0, 3), 136),
            (48000, 448, (700.0, 100.0), (1, 14, 1, 0), 448),
        ]
        amplitude = 0.5
        for rate, kbps, freqs, (id_bit, bitrate, rate_index, mode), size in cases:
            with self.subTest(rate=rate, kbps=kbps):
                # Just under two frames' time: whole frames, at least that long.
                data = layer1.encode(rate, kbps, 700 / rate, amplitude, freqs)
                self.assertEqual(len(data), 2 * size)
                nch = len(freqs)
                for n in range(2):
                    part = data[n * size:(n + 1) * size]
                    h = frame_header(part, 0)
                    self.assertEqual((h["layer"], h["rate"], h["kbps"], h["size"], h["crc"]),
                                     (1, rate, kbps, size, False))
                    head, allocation, scales, codes, rest = read_frame(part, nch)
                    self.assertEqual(head, dict(sync=0xfff, id=id_bit, layer=3, no_crc=1, bitrate=bitrate,
                                                rate=rate_index, padding=0, private=0, mode=mode, extension=0,
                                                copyright=0, original=1, emphasis=0))
                    self.assertEqual(allocation, [[14] * nch] + [[0] * nch] * 31)
                    self.assertEqual(rest, 0)
                    for c, f in enumerate(freqs):
                        # Phase runs on from frame to frame: subband samples at rate / 32.
                        want = [amplitude * math.sin(2 * math.pi * f * (12 * n + s) / (rate / 32))
                                for s in range(12)]
                        scale = 2.0 ** (1 - scales[c] / 3)
                        # The finest scale factor that the block's peak fits under.
                        self.assertGreaterEqual(scale, max(map(abs, want)))
                        self.assertLess(scale * 2 ** (-1 / 3), max(map(abs, want)))
                        got = [dequantize(codes[s][c], scales[c]) for s in range(12)]
                        for g, w in zip(got, want):
                            self.assertAlmostEqual(g, w, delta=scale / (2 ** 15 - 1) * 1.001)

    def test_scale_factor_table_ends(self):
        for peak, index in [(2.0, 0), (1.0, 3), (1.01, 2), (0.5, 6), (0.0, 62)]:
            with self.subTest(peak=peak):
                self.assertEqual(layer1.scalefactor_index(peak), index)

    def test_a_frame_too_small_for_its_bits_is_refused(self):
        # 32 kbit/s at 48 kHz: 32-byte frames, fewer bits than a stereo frame needs.
        with self.assertRaises(ValueError):
            layer1.encode(48000, 32, 0.01, 0.5, (200.0, 300.0))


if __name__ == "__main__":
    unittest.main()
