#!/usr/bin/env python3
"""The Windows build's sound, heard: tambro.dll under Wine plays through
WASAPI and Wine's own driver to a private sound server, whose sink the
Linux recorder (tambro-listen) hears. Pitch, the loop seam, the start and
the stop are checked as the Linux library's tests check them.

    real_sound.py --listen TAMBRO-LISTEN --player SOUND_PLAYER.EXE
                  --fixtures DIR --pulse-server SCRIPT --pulse-dir DIR
"""
import argparse
import math
import os
import re
import struct
import subprocess
import sys
import wave

WINE = "/usr/lib/wine/wine64"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL " + what.replace("\n", " | "), flush=True)


def listen(args, env, fixture, loop, ms, wav=None):
    command = [args.listen, "--marks"] + (["--wav", wav] if wav else []) + ["--", WINE, args.player, os.path.join(args.fixtures, fixture),
               str(loop), str(ms)]
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    heard = {"text": done.stdout + done.stderr, "channels": []}
    for line in done.stdout.splitlines():
        if m := re.match(r"onset: (-?[\d.]+) ms after mark play", line):
            heard["onset"] = float(m.group(1))
        if m := re.match(r"onset: (-?[\d.]+) ms after the start", line):
            heard["exec_to_sound"] = float(m.group(1))
        if m := re.match(r"last above .* dBFS: (-?[\d.]+) ms after mark free", line):
            heard["free_to_silence"] = float(m.group(1))
        if m := re.match(r"channel \d+: (-?[\d.]+) dBFS RMS, ([\d.]+) Hz; residual worst ([\d.]+) at [\d.]+ ms, "
                         r"typical [\d.]+; envelope ([\d.]+) \.\. ([\d.]+)", line):
            heard["channels"].append({"dbfs": float(m.group(1)), "hz": float(m.group(2)),
                                      "residual": float(m.group(3)), "low": float(m.group(4)),
                                      "high": float(m.group(5))})
    return heard


def seams(path, frequencies, count):
    """The steadiness of a looping one-second sine around each of its first
    `count` seams (100 ms either side), per channel: the envelope's lowest
    and highest points and the worst residual of x[n+1] = 2 cos(w) x[n] -
    x[n-1], all relative to the tone's amplitude."""
    with wave.open(path) as heard:
        rate, channels, frames = heard.getframerate(), heard.getnchannels(), heard.getnframes()
        data = struct.unpack("<%dh" % (frames * channels), heard.readframes(frames))
    found = []
    for channel, hz in enumerate(frequencies):
        x = data[channel::channels]
        onset = next(i for i, v in enumerate(x) if abs(v) > 300)
        amplitude = max(abs(v) for v in x[onset + rate // 4:onset + rate // 2])
        period = int(rate / hz) + 1
        c = 2 * math.cos(2 * math.pi * hz / rate)
        for k in range(1, count + 1):
            middle = onset + k * rate
            span = range(middle - rate // 10, middle + rate // 10)
            residual = max(abs(x[n + 1] - c * x[n] + x[n - 1]) for n in span) / amplitude
            peaks = [max(abs(v) for v in x[n:n + period]) / amplitude for n in range(span.start, span.stop, period)]
            found.append({"at": f"{k} s, channel {channel}", "low": min(peaks), "high": max(peaks), "residual": residual})
    return found


def main():
    parser = argparse.ArgumentParser()
    for name in ("listen", "player", "fixtures", "pulse-server", "pulse-dir"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    subprocess.run([args.pulse_server, "start", args.pulse_dir], check=True)
    env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(args.pulse_dir, "native"),
               PULSE_COOKIE=os.path.join(args.pulse_dir, "home/.config/pulse/cookie"), WINEDEBUG="-all")
    try:
        # Every rate and channel count at its pitch: the engine converts to
        # its own mix format.
        for fixture, left, right in [("sine-44100-stereo-cbr.mp3", 440, 660), ("sine-48000-stereo-vbr.mp3", 440, 660),
                                     ("sine-22050-mono-vbr.mp3", 440, 440), ("sine-11025-stereo-cbr.mp3", 440, 660),
                                     ("sine-8000-stereo-abr.mp3", 440, 660)]:
            heard = listen(args, env, fixture, 1, 800)
            channels = heard["channels"]
            check(len(channels) == 2, fixture + ": heard " + heard["text"])
            for channel, hz in zip(channels, (left, right)):
                check(abs(channel["hz"] - hz) < hz * 0.005, f"{fixture}: {channel['hz']} Hz, not {hz}")
            print(f"ok   {fixture} at its pitch", flush=True)

        # Three seams of a one-second loop: no gap, no click. Only the
        # seams are judged: Wine's own driver now and then drops a period on
        # the way to the server, anywhere (see the sound note in wine.h).
        wav = os.path.join(args.pulse_dir, "loop.wav")
        heard = listen(args, env, "loop-44100-stereo.mp3", 1, 3500, wav)
        channels = heard["channels"]
        check(len(channels) == 2, "loop: heard " + heard["text"])
        for channel, hz in zip(channels, (441, 735)):
            check(abs(channel["hz"] - hz) < 2, f"loop: {channel['hz']} Hz, not {hz}")
        for seam in seams(wav, (441, 735), count=3):
            check(seam["low"] > 0.97, f"loop: a gap at the seam {seam['at']}, envelope down to {seam['low']:.4f}")
            check(seam["high"] < 1.03, f"loop: a bump at the seam {seam['at']}, envelope up to {seam['high']:.4f}")
            check(seam["residual"] < 0.02, f"loop: a click at the seam {seam['at']}, residual {seam['residual']:.4f}")
        print("ok   loop seams", flush=True)

        # Start and stop, timed at the server.
        heard = listen(args, env, "sine-44100-stereo-cbr.mp3", 1, 1000)
        check("onset" in heard and heard["onset"] < 150, "start: " + heard["text"])
        check("free_to_silence" in heard and heard["free_to_silence"] < 60, "stop: " + heard["text"])
        print(f"figure real.play_to_first_sound {heard.get('onset')} ms", flush=True)
        print(f"figure real.exec_to_first_sound {heard.get('exec_to_sound')} ms", flush=True)
        print(f"figure real.free_to_silence {heard.get('free_to_silence')} ms", flush=True)
    finally:
        subprocess.run([args.pulse_server, "stop", args.pulse_dir], check=False)

    # No server at all: Wine's driver finds no render endpoint, and Init
    # says so; the other calls are harmless.
    env["PULSE_SERVER"] = "unix:" + os.path.join(args.pulse_dir, "none")
    done = subprocess.run([WINE, args.player, os.path.join(args.fixtures, "sine-44100-stereo-cbr.mp3"), "1", "100"],
                          env=env, capture_output=True, text=True, timeout=60)
    check("mark init -3" in done.stdout and "mark play -2" in done.stdout and done.returncode == 0,
          "no endpoint: " + done.stdout)
    print("ok   no endpoint: TAMBRO_ERR_DEVICE", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
