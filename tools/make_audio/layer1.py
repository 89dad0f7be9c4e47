"""Layer I, which no encoder here writes, written straight in the subband
domain: each channel's tone is a sine in subband 0, which the decoder's
synthesis filter bank turns into that tone at the same amplitude. Tones well
inside the band (below a third of rate/64) put the images the filter bank
makes where its filter stops them, about 95 dB down."""
import math

from .mpeg import BITRATES, RATES

SAMPLES = 12                  # subband samples a frame, in each of 32 bands
BANDS = 32
BITS = 15                     # the finest quantizer Layer I has
HALF_RANGE, MIDDLE = (2 ** BITS - 1) / 2, 2 ** (BITS - 1) - 1


class BitWriter:
    """Fields packed most significant bit first, as MPEG audio stores them."""

    def __init__(self):
        self.word, self.used = 0, 0

    def put(self, value, n):
        self.word, self.used = (self.word << n) | value, self.used + n

    def to_bytes(self, size):
        """The bits written, padded with zeros to size bytes."""
        if self.used > 8 * size:
            raise ValueError(f"{self.used} bits do not fit in a frame of {size} bytes")
        return (self.word << (8 * size - self.used)).to_bytes(size, "big")


def scalefactor_index(peak):
    """The finest of the 63 scale factors 2 ** (1 - index / 3) that peak fits under."""
    return max(i for i in range(63) if 2.0 ** (1 - i / 3) >= peak)


def frame(version, bitrate_index, rate_index, frame_bytes, block):
    """One frame of block: per channel, SAMPLES subband-0 samples in [-1, 1];
    every other band is silent. No CRC, no padding slot."""
    bits = BitWriter()
    bits.put(0xfff, 12)
    bits.put(1 if version == "1" else 0, 1)
    bits.put(3, 2)                                      # Layer I
    bits.put(1, 1)                                      # no CRC
    bits.put(bitrate_index, 4)
    bits.put(rate_index, 2)
    bits.put(0, 2)                                      # no padding, no private bit
    bits.put(3 if len(block) == 1 else 0, 2)            # mono or plain stereo
    bits.put(0, 2)
    bits.put(0b0100, 4)                                 # not copyright, original, no emphasis
    for band in range(BANDS):
        for _ in block:
            bits.put(BITS - 1 if band == 0 else 0, 4)   # allocation: bits - 1
    scales = []
    for samples in block:
        index = scalefactor_index(max(abs(v) for v in samples))
        scales.append(2.0 ** (1 - index / 3))
        bits.put(index, 6)
    for s in range(SAMPLES):
        for samples, scale in zip(block, scales):
            code = round(samples[s] / scale * HALF_RANGE + MIDDLE)
            bits.put(min(max(code, 0), 2 ** BITS - 2), BITS)
    return bits.to_bytes(frame_bytes)


def encode(rate, kbps, seconds, amplitude, freqs):
    """A Layer I file of whole frames, at least seconds long, of one tone a
    channel (freqs: one pitch, mono, or two, stereo) at amplitude of full scale."""
    version = "1" if rate in RATES["1"] else "2"
    bitrate_index, rate_index = BITRATES[(version, 1)].index(kbps), RATES[version].index(rate)
    frame_bytes = 12 * kbps * 1000 // rate * 4          # no padding slots: every frame alike
    frames = math.ceil(float(seconds) * rate / (SAMPLES * BANDS))
    data = bytearray()
    for n in range(frames):
        block = [[amplitude * math.sin(2 * math.pi * f * (SAMPLES * n + s) / (rate / BANDS))
                  for s in range(SAMPLES)] for f in freqs]
        data += frame(version, bitrate_index, rate_index, frame_bytes, block)
    return bytes(data)
