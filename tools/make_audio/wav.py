"""16-bit PCM WAV files: every synthesized signal reaches an encoder as one."""
import array
import sys
import wave

FULL = 32767


def quantize(channels):
    """Float channels (full scale 1.0) to interleaved 16-bit samples,
    rounded and clipped, undithered."""
    frames = len(channels[0])
    pcm = array.array("h", bytes(2 * frames * len(channels)))
    k = 0
    for i in range(frames):
        for ch in channels:
            v = int(round(ch[i] * FULL))
            pcm[k] = -FULL - 1 if v < -FULL - 1 else FULL if v > FULL else v
            k += 1
    return pcm


def write_pcm(path, rate, nch, pcm):
    """Writes interleaved 16-bit samples."""
    if sys.byteorder == "big":
        pcm = array.array("h", pcm)
        pcm.byteswap()
    with wave.open(path, "wb") as w:
        w.setnchannels(nch)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def write(path, rate, channels):
    """Writes float channels (full scale 1.0)."""
    write_pcm(path, rate, len(channels), quantize(channels))


def read_pcm(path):
    """The rate, the channel count and the interleaved 16-bit samples."""
    with wave.open(path, "rb") as w:
        nch, rate, n = w.getnchannels(), w.getframerate(), w.getnframes()
        pcm = array.array("h", w.readframes(n))
    if sys.byteorder == "big":
        pcm.byteswap()
    return rate, nch, pcm
