"""The tune's voices: each call gives one note as float samples at RATE."""
import array
import math

RATE = 44100


def fade_tail(samples, rate, seconds=0.02):
    """A short linear fade, so that a note's end never clicks."""
    n = min(len(samples), int(rate * seconds))
    for i in range(n):
        samples[len(samples) - n + i] *= (n - i) / n
    return samples


def pad_note(f, dur):
    """Soft triangle-like tone: slow attack, sustain, a long release."""
    attack, release = 0.35, 0.9
    n = int((dur + release) * RATE)
    w = 2 * math.pi * f / RATE
    out = array.array("d", bytes(8 * n))
    for i in range(n):
        t = i / RATE
        if t < attack:
            env = math.sin(0.5 * math.pi * t / attack) ** 2
        elif t < dur:
            env = 1.0
        else:
            env = math.cos(0.5 * math.pi * (t - dur) / release) ** 2
        p = w * i
        out[i] = env * (math.sin(p) + 0.11 * math.sin(3 * p) + 0.04 * math.sin(5 * p))
    return out


def pluck_note(f, dur):
    """Plucked tone whose overtones die away faster than its fundamental."""
    n = int((dur + 0.5) * RATE)
    w = 2 * math.pi * f / RATE
    out = array.array("d", bytes(8 * n))
    for i in range(n):
        t = i / RATE
        env = min(1.0, t / 0.004) * math.exp(-t / 0.45)
        p = w * i
        out[i] = env * (math.sin(p) + 0.3 * math.exp(-t / 0.12) * math.sin(2 * p)
                        + 0.12 * math.exp(-t / 0.06) * math.sin(3 * p))
    return fade_tail(out, RATE)


def bell_note(f):
    """A short pure tone with a quick decay; it rings the same at any length."""
    n = int(0.4 * RATE)
    w = 2 * math.pi * f / RATE
    out = array.array("d", bytes(8 * n))
    for i in range(n):
        t = i / RATE
        out[i] = min(1.0, t / 0.003) * math.exp(-t / 0.11) * math.sin(w * i)
    return fade_tail(out, RATE)


def bass_note(f, dur):
    """A round bass tone with its octave, decaying over the note."""
    n = int(dur * RATE)
    w = 2 * math.pi * f / RATE
    out = array.array("d", bytes(8 * n))
    for i in range(n):
        t = i / RATE
        env = min(1.0, t / 0.008) * math.exp(-t / 0.5)
        p = w * i
        out[i] = env * (math.sin(p) + 0.25 * math.sin(2 * p))
    return fade_tail(out, RATE, 0.04)


def kick():
    """A sine whose pitch falls fast: the thump of a bass drum."""
    n = int(0.35 * RATE)
    out = array.array("d", bytes(8 * n))
    phase = 0.0
    for i in range(n):
        t = i / RATE
        phase += 2 * math.pi * (48 + 70 * math.exp(-t / 0.035)) / RATE
        out[i] = min(1.0, t / 0.001) * math.exp(-t / 0.14) * math.sin(phase)
    return fade_tail(out, RATE)


def shaker(rng):
    """A burst of noise from rng (a random.Random), so that it is the same on every run."""
    n = int(0.05 * RATE)
    out = array.array("d", bytes(8 * n))
    prev = 0.0
    for i in range(n):
        x = rng.uniform(-1.0, 1.0)
        out[i] = (x - prev) * math.exp(-i / RATE / 0.012)   # first difference: only the hiss
        prev = x
    return fade_tail(out, RATE, 0.005)
