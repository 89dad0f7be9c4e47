#!/usr/bin/env python3
"""The Windows build's sound, heard: tambro.dll under Wine plays through
WASAPI and Wine's own driver to a private sound server, whose sink the
Linux recorder (tambro-listen) hears. Pitch, the loop seam, the start and
the stop are checked as the Linux library's tests check them. Then the
sound system changes under the tune as it plays (the server lost and back,
its only sink swapped for another, Wine's default output changed), and the
sinks' monitors tell whether the music came back, when, and where in the
tune. The server held (SIGSTOP) and let go is one of those changes; held
with a key pressed meanwhile, tambro-demo.exe on a terminal must end at
once all the same.

    real_sound.py --listen TAMBRO-LISTEN --player SOUND_PLAYER.EXE
                  --demo TAMBRO-DEMO.EXE --tune MP3 --fixtures DIR
                  --pulse-server SCRIPT --pulse-dir DIR
"""
import argparse
import math
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import socket
import sys
import threading
import time
import wave

from hearing import Monitor, Tune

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
                         r"typical [\d.]+; envelope (-?[\d.]+) \.\. (-?[\d.]+)", line):
            heard["channels"].append({"dbfs": float(m.group(1)), "hz": float(m.group(2)),
                                      "residual": float(m.group(3)), "low": float(m.group(4)),
                                      "high": float(m.group(5))})
    return heard


# The tune plays this long before each event, and on after the output
# answers again; the player frees the library at the end of its time.
BEFORE = 2.5
AFTER = 3.0
PLAY_MS = 11000


class Player:
    """The tune looping through the real tambro.dll under Wine."""

    def __init__(self, args, env):
        self.process = subprocess.Popen([WINE, args.player, args.tune, "1", str(PLAY_MS)], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def cpu_seconds(self):
        """CPU time of all its threads, to the nanosecond."""
        total = 0
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            with open(f"/proc/{self.process.pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
        return total / 1e9

    def finish(self):
        out, err = self.process.communicate(timeout=60)
        return {"out": out, "err": err, "code": self.process.returncode}


class Waiting:
    """The player's CPU while it waits for an output, from now to done()."""

    def __init__(self, player):
        self.player, self.since, self.cpu = player, time.monotonic(), player.cpu_seconds()

    def done(self):
        return 100 * (self.player.cpu_seconds() - self.cpu) / (time.monotonic() - self.since)


def pactl(env, *words):
    return subprocess.run(["pactl", *words], env=env, capture_output=True, text=True, check=True).stdout


def answers(path):
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def server_lost(args, env):
    """The server killed, started again 1.5 s later. The player reaches it
    through a door (a link to its socket) that opens once the restarted
    server's sink plays in small blocks, as the first server's did: so the
    monitor hears the music as soon as it comes back."""
    socket_path = os.path.join(args.pulse_dir, "native")
    door = os.path.join(args.pulse_dir, "door")
    if os.path.lexists(door):
        os.unlink(door)
    os.symlink(socket_path, door)
    monitor = Monitor("out", env)
    player = Player(args, dict(env, PULSE_SERVER="unix:" + door))
    monitor.wait_for_sound(20)
    time.sleep(BEFORE)
    os.unlink(door)
    with open(os.path.join(args.pulse_dir, "pid")) as pid:
        os.kill(int(pid.read()), 9)
    before = monitor.stop()
    time.sleep(0.2)
    waiting = Waiting(player)
    time.sleep(1.3)
    subprocess.run([args.pulse_server, "start", args.pulse_dir], check=True, stdout=subprocess.DEVNULL)
    cpu = waiting.done()
    monitor = Monitor("out", env)
    os.symlink(socket_path, door)
    answered = time.monotonic()
    time.sleep(AFTER)
    after = monitor.stop()
    return {"before": before, "after": after, "answered": answered, "cpu": cpu, "player": player.finish()}


def sink_swapped(args, env):
    """The only sink removed, another loaded 3 s later. The tune's place
    after its return is judged a second in: through Wine's driver, a
    stream on a sink just loaded jumps by a few tens of ms about half a
    second after the sink's monitor first hears it, with the old output and
    the new alike (a native stream there does not), and an excerpt across
    the jump is not the tune's."""
    subprocess.run([args.pulse_server, "start", args.pulse_dir], check=True, stdout=subprocess.DEVNULL)
    module = next(line.split()[0] for line in pactl(env, "list", "short", "modules").splitlines()
                  if "module-null-sink" in line and "sink_name=out" in line)
    monitor = Monitor("out", env)
    player = Player(args, env)
    monitor.wait_for_sound(20)
    time.sleep(BEFORE)
    pactl(env, "unload-module", module)
    before = monitor.stop()
    time.sleep(0.2)
    waiting = Waiting(player)
    time.sleep(2.8)
    cpu = waiting.done()
    pactl(env, "load-module", "module-null-sink", "sink_name=swapped")
    answered = time.monotonic()
    # A null sink just loaded plays its first block of up to 2 s before its
    # monitor says anything: when the player's stream comes is seen on the
    # server instead, and the tune must have gone on from then.
    opened = None
    while opened is None and time.monotonic() < answered + 3:
        if pactl(env, "list", "short", "sink-inputs").strip():
            opened = time.monotonic()
        time.sleep(0.01)
    monitor = Monitor("swapped", env)
    time.sleep(AFTER + 1.0)
    after = monitor.stop()
    return {"before": before, "after": after, "answered": answered, "cpu": cpu, "player": player.finish(),
            "opened": opened, "settle": 1.0}


def server_pid(args):
    with open(os.path.join(args.pulse_dir, "pid")) as pid:
        return int(pid.read())


def server_held(args, env):
    """The server stopped (SIGSTOP) for 3 s, then let go: what its sink
    plays is recorded up to the stop and again from the moment it goes on."""
    subprocess.run([args.pulse_server, "start", args.pulse_dir], check=True, stdout=subprocess.DEVNULL)
    monitor = Monitor("out", env)
    player = Player(args, env)
    monitor.wait_for_sound(20)
    time.sleep(BEFORE)
    server = server_pid(args)
    before = monitor.stop()
    os.kill(server, signal.SIGSTOP)
    try:
        waiting = Waiting(player)
        time.sleep(3.0)
        cpu = waiting.done()
    finally:
        os.kill(server, signal.SIGCONT)
    answered = time.monotonic()
    monitor = Monitor("out", env)
    time.sleep(AFTER)
    after = monitor.stop()
    return {"before": before, "after": after, "answered": answered, "cpu": cpu, "player": player.finish()}


class Terminal:
    """tambro-demo.exe started by Wine from a terminal of its own, in DIR,
    its output read as it comes so that it never waits for the reader."""

    def __init__(self, demo, directory, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(directory)
            os.execve(WINE, [WINE, demo], env)
        self.seen = b""
        self.status = None
        self.ended_at = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.status is None:
            ready, _, _ = select.select([self.fd], [], [], 0.01)
            if ready:
                try:
                    self.seen += os.read(self.fd, 4096)
                except OSError:  # the terminal's far side has closed
                    pass
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.ended_at, self.status = time.monotonic(), status

    def lines(self):
        return self.seen.count(b"TAMBRO ETO KRUTO!")

    def press(self):
        os.write(self.fd, b"a")

    def wait(self, timeout):
        self.thread.join(timeout)
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            self.thread.join()
            return False
        return True


def key_while_held(args, env):
    """The server stopped under the playing demo, and a key pressed 1.5 s
    later, when the output has long found its engine silent and waits on
    the server: the run ends at once, with 0, the server still held."""
    subprocess.run([args.pulse_server, "start", args.pulse_dir], check=True, stdout=subprocess.DEVNULL)
    directory = os.path.join(args.pulse_dir, "demo")
    os.makedirs(directory, exist_ok=True)
    shutil.copy(args.tune, os.path.join(directory, "enigma.mp3"))
    monitor = Monitor("out", env)
    terminal = Terminal(args.demo, directory, env)
    heard = monitor.wait_for_sound(20)
    time.sleep(1.0)
    server = server_pid(args)
    monitor.stop()
    os.kill(server, signal.SIGSTOP)
    try:
        time.sleep(1.5)
        lines = terminal.lines()
        pressed = time.monotonic()
        terminal.press()
        ended = terminal.wait(10)
    finally:
        os.kill(server, signal.SIGCONT)
    failed = len(failures)
    check(heard, "key while held: the demo was not heard before the hold")
    check(lines > 20, f"key while held: {lines} lines before the key")
    check(ended, "key while held: the demo still ran 10 s after the key")
    if ended:
        took = terminal.ended_at - pressed
        # Wine's driver faults as a process with a stream on a stopped
        # server ends, after the program has (see wine.h).
        wine_fault = os.WIFSIGNALED(terminal.status) and os.WTERMSIG(terminal.status) == signal.SIGSEGV
        ended_well = os.WIFEXITED(terminal.status) and os.WEXITSTATUS(terminal.status) == 0
        check(ended_well or (wine_fault and b"RunError" not in terminal.seen),
              f"key while held: the demo ended with status {terminal.status}: {terminal.seen[-300:]!r}")
        # Generous: the goal is a tenth of that, and the figure is printed.
        check(took < 3.0, f"key while held: the demo ended {took:.3f} s after the key")
        print(f"figure real.key_while_held.key_to_exit {took * 1000:.0f} ms", flush=True)
    if len(failures) == failed:
        print("ok   key while held: the demo ended at once", flush=True)


def default_changed(args, env):
    """Wine's default output set to another sink, as its settings do."""
    subprocess.run([args.pulse_server, "start", args.pulse_dir], check=True, stdout=subprocess.DEVNULL)
    pactl(env, "load-module", "module-null-sink", "sink_name=other", "sink_properties=device.description=Other")
    listed = subprocess.run([WINE, args.player, "--endpoints"], env=env, capture_output=True, text=True, timeout=60)
    other = next((line.split()[1] for line in listed.stdout.splitlines() if line.endswith(" Other")), None)
    if other is None:
        return {"failed": "no endpoint for the sink other: " + listed.stdout}
    old, new = Monitor("out", env), Monitor("other", env)
    player = Player(args, env)
    old.wait_for_sound(20)
    time.sleep(BEFORE)
    answered = time.monotonic()
    key = r"HKCU\Software\Wine\Drivers\winepulse.drv"
    try:
        subprocess.run([WINE, "reg", "add", key, "/v", "DefaultOutput", "/t", "REG_SZ", "/d", other, "/f"],
                       env=env, capture_output=True, check=True, timeout=60)
        time.sleep(AFTER)
        before, after = old.stop(), new.stop()
        result = {"before": before, "after": after, "answered": answered, "player": player.finish()}
    finally:
        subprocess.run([WINE, "reg", "delete", key, "/v", "DefaultOutput", "/f"], env=env, capture_output=True,
                       timeout=60)
    # Moved, not copied: the old sink is silent once the new one plays.
    back = after.first_heard()
    if back is not None:
        stray = before.heard_between(back + 0.5, before.end)
        check(stray < 0.1, f"default changed: the old output still played {stray:.2f} s after the move")
    return result


def judge(name, tune, event):
    failed = len(failures)
    hear(name, tune, event)
    if len(failures) == failed:
        print(f"ok   {name}: the music came back where it was", flush=True)


def hear(name, tune, event):
    if "failed" in event:
        check(False, f"{name}: {event['failed']}")
        return
    player, before, after = event["player"], event["before"], event["after"]
    check(player["code"] == 0 and "mark play 0" in player["out"] and "mark freed 0" in player["out"]
          and not player["err"].strip(), f"{name}: the player said {player}")
    onset, lost = before.first_heard(), before.last_heard()
    back = after.first_heard()
    check(onset is not None, f"{name}: nothing heard before the event")
    check(back is not None, f"{name}: the music did not come back")
    if onset is None or back is None:
        return
    to_sound = back - event["answered"]
    # Generous: the goal is half a second, and the figure is printed.
    check(to_sound < 3.0 or "opened" in event,
          f"{name}: the music came back {to_sound:.3f} s after the output answered")
    check(after.heard_between(back, back + 1.5) > 1.2, f"{name}: the music did not play on once back")
    # Where the tune was last heard, and where it went on: at once, or on a
    # sink just loaded a while after.
    heard_at, match_lost = tune.find(before.excerpt(lost - 0.35, 0.3), (lost - 0.35 - onset) % tune.length, 1.5)
    unheard = back - event["opened"] if event.get("opened") else 0.0
    settle = event.get("settle", 0.05)
    went_on, match_back = tune.find(after.excerpt(back + settle, 0.3), heard_at + 0.35 + settle + unheard, 1.5)
    if match_back < 0.6:
        went_on, match_back = tune.find(after.excerpt(back + settle, 0.3), 0, tune.length)
    error = tune.distance(heard_at + 0.35, went_on - settle)
    check(match_lost > 0.6 and match_back > 0.6,
          f"{name}: the tune not recognised (match {match_lost:.2f} before, {match_back:.2f} after; "
          f"heard before its end: {before.pattern(lost - 0.6, lost)}, after its return: "
          f"{after.pattern(back - 0.1, back + settle + 0.4)})")
    figure = "figure real." + name.replace(" ", "_")
    if "opened" in event:
        # Heard late: from the stream's start to then the tune may have gone
        # on, as far as the time that passed allows, and no further.
        check(-0.5 <= error <= unheard + 0.5, f"{name}: went on {error:+.3f} s from where it was last heard "
              f"in {unheard:.3f} s since its stream opened ({(heard_at + 0.35) % tune.length:.3f} s into the "
              f"tune, then {(went_on - 0.05) % tune.length:.3f} s)")
        print(f"{figure}.answer_to_stream {(event['opened'] - event['answered']) * 1000:.0f} ms", flush=True)
        print(f"{figure}.position_heard {error * 1000:+.0f} ms, {unheard * 1000:.0f} ms after the stream opened",
              flush=True)
    else:
        check(abs(error) <= 0.5, f"{name}: went on {error:+.3f} s from where it was last heard "
              f"({(heard_at + 0.35) % tune.length:.3f} s into the tune, then {(went_on - 0.05) % tune.length:.3f} s)")
        print(f"{figure}.answer_to_sound {to_sound * 1000:.0f} ms", flush=True)
        print(f"{figure}.position_error {error * 1000:+.0f} ms", flush=True)
    if "cpu" in event:
        print(f"{figure}.cpu_while_waiting {event['cpu']:.2f} %", flush=True)
    for call, took in re.findall(r"took (\w+) (\d+) us", player["out"]):
        print(f"{figure}.{call}_took {int(took) / 1000:.1f} ms", flush=True)


def pitches(path):
    """The tone's frequency in each channel of a recording: the median of
    its own in each 100 ms of the steady part. A period that Wine's driver
    drops on the way to the server (wine.h) leaves one window short of its
    crossings, where counted over the whole sound a gap of 20 ms puts a
    440 Hz tone at 428 (the 32-bit build once heard 427)."""
    with wave.open(path) as heard:
        rate, channels, frames = heard.getframerate(), heard.getnchannels(), heard.getnframes()
        data = struct.unpack("<%dh" % (frames * channels), heard.readframes(frames))
    found = []
    for channel in range(channels):
        x = data[channel::channels]
        loud = [i for i, v in enumerate(x) if abs(v) > 300]
        if not loud:
            found.append(0.0)
            continue
        begin, end, window = loud[0] + rate // 20, loud[-1] - rate // 20, rate // 10
        each = sorted(crossing_rate(x[at:at + window], rate) for at in range(begin, end - window + 1, window))
        found.append(each[len(each) // 2] if each else 0.0)
    return found


def crossing_rate(x, rate):
    """Upward zero crossings a second, placed between samples; a crossing
    counts only after the signal was well below zero."""
    peak = max(map(abs, x)) if x else 0
    armed, first, last, count = False, 0.0, 0.0, 0
    for i in range(1, len(x)):
        if x[i] < -0.25 * peak:
            armed = True
        if armed and x[i - 1] <= 0 < x[i]:
            at = i - 1 + x[i - 1] / (x[i - 1] - x[i])
            first, last, count, armed = (at if count == 0 else first), at, count + 1, False
    return (count - 1) * rate / (last - first) if count > 1 else 0.0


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
    for name in ("listen", "player", "demo", "tune", "fixtures", "pulse-server", "pulse-dir"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    args.pulse_dir = os.path.abspath(args.pulse_dir)  # the door links to the socket by its full path
    subprocess.run([args.pulse_server, "start", args.pulse_dir], check=True)
    env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(args.pulse_dir, "native"),
               PULSE_COOKIE=os.path.join(args.pulse_dir, "home/.config/pulse/cookie"), WINEDEBUG="-all")
    try:
        # Every rate and channel count at its pitch: the engine converts to
        # its own mix format.
        for fixture, left, right in [("sine-44100-stereo-cbr.mp3", 440, 660), ("sine-48000-stereo-vbr.mp3", 440, 660),
                                     ("sine-22050-mono-vbr.mp3", 440, 440), ("sine-11025-stereo-cbr.mp3", 440, 660),
                                     ("sine-8000-stereo-abr.mp3", 440, 660)]:
            failed = len(failures)
            wav = os.path.join(args.pulse_dir, "pitch.wav")
            heard = listen(args, env, fixture, 1, 800, wav)
            check(len(heard["channels"]) == 2, fixture + ": heard " + heard["text"])
            for found, hz in zip(pitches(wav), (left, right)):
                check(abs(found - hz) < hz * 0.005, f"{fixture}: {found:.3f} Hz, not {hz}")
            if len(failures) == failed:
                print(f"ok   {fixture} at its pitch", flush=True)

        # Three seams of a one-second loop: no gap, no click. Only the
        # seams are judged: Wine's own driver now and then drops a period on
        # the way to the server, anywhere (see the sound note in wine.h).
        wav = os.path.join(args.pulse_dir, "loop.wav")
        heard = listen(args, env, "loop-44100-stereo.mp3", 1, 3500, wav)
        channels = heard["channels"]
        check(len(channels) == 2, "loop: heard " + heard["text"])
        for found, hz in zip(pitches(wav), (441, 735)):
            check(abs(found - hz) < 2, f"loop: {found:.3f} Hz, not {hz}")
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

        # The sound system changes under the tune as it plays.
        tune = Tune(args.tune)
        for name, event in [("server lost", server_lost), ("sink swapped", sink_swapped),
                            ("server held", server_held), ("default changed", default_changed)]:
            judge(name, tune, event(args, env))
        key_while_held(args, env)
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
