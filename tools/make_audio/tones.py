"""Test tones: sine segments, each a length and a pitch per channel."""
import array
import math


def tones(rate, nch, amplitude, segments):
    """Float channels of sine segments (SECONDS, HZ) or (SECONDS, (LEFT, RIGHT));
    0 Hz is silence. Every tone starts at phase 0 with no fade, and the phase
    runs on across segments, so that a change of pitch makes no click."""
    chans = [array.array("d") for _ in range(nch)]
    cycles = [0.0] * nch
    for seconds, pitch in segments:
        n = round(float(seconds) * rate)
        freqs = [float(f) for f in pitch] if isinstance(pitch, tuple) else [float(pitch)] * nch
        for c in range(nch):
            f, p0 = freqs[c], cycles[c]
            if f:
                chans[c].extend(amplitude * math.sin(2 * math.pi * (p0 + f * i / rate))
                                for i in range(n))
            else:
                chans[c].extend(0.0 for _ in range(n))
            cycles[c] = (p0 + f * n / rate) % 1.0
    return chans


def sweep(rate, amplitude, seconds, pitches):
    """Float channels of a sine whose pitch rises linearly over `seconds`, one
    (FROM, TO) pair of Hz per channel, from phase 0 with no fade: the pitch
    heard at any moment tells how far into the file it is."""
    n = round(seconds * rate)
    chans = []
    for low, high in pitches:
        slope = (high - low) / seconds  # Hz per second
        chans.append(array.array("d", (amplitude * math.sin(2 * math.pi * (low * t + slope * t * t / 2))
                                       for t in (i / rate for i in range(n)))))
    return chans
