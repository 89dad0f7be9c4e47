"""The desktop's sound events, done to a private server while a player plays
the sweep fixture on a pseudo-terminal: the server killed or stopped and
started again, its only sink removed and another loaded, a sink removed
while another exists, the default sink changed, the sink suspended, the
server hung, and the player started while it hangs. Each event is run the
same way on PulseAudio, on PipeWire through its PulseAudio service, and on
PipeWire reached natively (tests/support/pulse-server and pipewire-server),
and what it did to the sound is measured from the sinks' monitors: when the
sound came back after the output answered again, how far from where it was
last heard, and the player's CPU while it waited.

The tests (test_events.py) judge these figures with slack; the bench
(bench/events.py) reports them, for tambro-demo and the players beside it."""

import os
import signal
import subprocess
import sys
import tempfile
import time

from monitors import RATE, Monitors, place_error

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "demo"))
from harness import Run  # noqa: E402

# The kinds of server: "pipewire" and "pipewire-native" are the same
# private PipeWire, whose players are sent to its PulseAudio service
# (PULSE_SERVER) or find the daemon's own socket in their runtime folder.
# The recorder and pactl always go through the PulseAudio protocol.
SCRIPTS = {"pulse": os.path.join(ROOT, "tests", "support", "pulse-server"),
           "pipewire": os.path.join(ROOT, "tests", "support", "pipewire-server"),
           "pipewire-native": os.path.join(ROOT, "tests", "support", "pipewire-server")}
PIPEWIRE_SOCKET = os.path.join("runtime", "pulse", "native")
SOCKETS = {"pulse": "native", "pipewire": PIPEWIRE_SOCKET, "pipewire-native": PIPEWIRE_SOCKET}
# The processes that make up each server: on PipeWire the graph, its
# session manager and its PulseAudio service, all killed together. A hang
# is one of the process that the players talk to: PipeWire's PulseAudio
# service, while the graph runs on; or natively the daemon itself, with the
# whole graph, so that the recorder (through the service) hears nothing
# either until it goes on (see PARTLY_CAUGHT_UP).
PIPEWIRE_PIDS = ["pid", "wireplumber.pid", "pulse.pid"]
PID_FILES = {"pulse": ["pid"], "pipewire": PIPEWIRE_PIDS, "pipewire-native": PIPEWIRE_PIDS}
HANG_PID_FILES = {"pulse": ["pid"], "pipewire": ["pulse.pid"], "pipewire-native": ["pid"]}
NAMES = {"pulse": "PulseAudio", "pipewire": "PipeWire", "pipewire-native": "PipeWire natively"}
# The way the player's stream is to reach each kind (see Server.streams_of).
NATIVE, PULSE_PROTOCOL = "natively", "by the PulseAudio protocol"
THROUGH = {"pulse": PULSE_PROTOCOL, "pipewire": PULSE_PROTOCOL, "pipewire-native": NATIVE}
SINKS = ("out", "other")
MONITORS = [f"{sink}.monitor" for sink in SINKS]

# How long the sound plays before the event, so that where it is is not
# where it began.
PLAYED = 1.5
# How long the output stays away, as the events are named.
RESTART_AFTER = 1.5
AWAY = 3.0
# How long the sound is followed after the output answers again.
FOLLOW = 2.5
# A stretch without sound shorter than this is not a gap (a fragment's edge).
GAP = 0.05
# How a null sink held up by a hang takes the time it missed once it goes
# on (Event.catches_up). PulseAudio's, and PipeWire's while only its
# PulseAudio service hangs, play it at once from what the streams hold: the
# sound comes back where it would be had it played on, or where it was.
# Natively the daemon hangs with the whole graph, and its null sink, let
# go, runs the cycles it missed back to back, faster than a client follows:
# a client fills some and misses others, so the sound comes back anywhere
# from where it was to where it would be had it played on, garbled within
# that burst (a card would go on from where it stopped). There its place
# is read once the burst is over, AFTER_BURST after the sound came back.
PARTLY_CAUGHT_UP = {"pipewire-native"}
AFTER_BURST = 0.5


class Server:
    """A private server of one kind in `folder`, whose sinks the events
    take away and bring back."""

    def __init__(self, kind, folder):
        self.kind, self.folder = kind, os.path.abspath(folder)
        self.keepers = []  # the keeper streams of the sinks loaded here
        self.env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(self.folder, SOCKETS[kind]),
                        HOME=os.path.join(self.folder, "home"),
                        XDG_CONFIG_HOME=os.path.join(self.folder, "home", ".config"),
                        XDG_RUNTIME_DIR=os.path.join(self.folder, "runtime"),
                        PULSE_COOKIE=os.path.join(self.folder, "home", ".config", "pulse", "cookie"))
        for name in ("PULSE_SINK", "PULSE_SOURCE", "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE",
                     "PIPEWIRE_RUNTIME_DIR"):
            self.env.pop(name, None)
        # The players' own: PULSE_SERVER names the server where the
        # PulseAudio protocol is meant (the user's choice, which comes first);
        # natively there is none, and PipeWire's socket is in the runtime
        # folder.
        self.player_env = dict(self.env)
        if kind == "pipewire-native":
            del self.player_env["PULSE_SERVER"]
            self.player_env["PIPEWIRE_RUNTIME_DIR"] = self.env["XDG_RUNTIME_DIR"]

    def _script(self, command):
        done = subprocess.run([SCRIPTS[self.kind], command, self.folder], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise AssertionError(f"{SCRIPTS[self.kind]} {command}: {done.stdout}")

    def start(self):
        self._script("start")

    def stop(self):
        self.end_keepers()
        self._script("stop")

    def pids(self, files=None):
        pids = []
        for name in files or PID_FILES[self.kind]:
            with open(os.path.join(self.folder, name)) as f:
                pids.append(int(f.read()))
        return pids

    def kill(self, sig):
        for pid in self.pids():
            os.kill(pid, sig)

    def hang(self, sig=signal.SIGSTOP):
        """Holds up (or with SIGCONT lets go) the process players talk to."""
        for pid in self.pids(HANG_PID_FILES[self.kind]):
            os.kill(pid, sig)

    def wait_gone(self, pids):
        deadline = time.monotonic() + 10
        while any(alive(pid) for pid in pids):
            if time.monotonic() > deadline:
                raise AssertionError(f"the server's processes {pids} did not end")
            time.sleep(0.01)

    def pactl(self, *args):
        done = subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"pactl {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def load_sink(self, name):
        """A null sink `name`, with a keeper stream as the server's own sink
        has: an idle null sink runs at up to 2 s of latency, and sound moved
        to it would reach its monitor late."""
        self.pactl("load-module", "module-null-sink", f"sink_name={name}", "rate=48000", "channels=2")
        deadline = time.monotonic() + 5
        while name not in self.sinks():
            if time.monotonic() > deadline:
                raise AssertionError(f"sink {name} did not appear")
            time.sleep(0.01)
        keeper = subprocess.Popen(
            ["pacat", "--playback", f"--device={name}", "--latency-msec=10", "--raw", "--format=s16le",
             "--rate=48000", "--channels=2", "--client-name=tambro-keeper", "/dev/zero"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.keepers.append(keeper)
        # As pulse-server does: ready once what it held while idle has drained.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and not low_latency(self.pactl("list", "sinks"), name):
            time.sleep(0.05)
        time.sleep(0.25)

    def end_keepers(self):
        for keeper in self.keepers:
            keeper.kill()
            keeper.wait()
        self.keepers = []

    def unload_sink(self, name):
        for line in self.pactl("list", "short", "modules").splitlines():
            fields = line.split("\t")
            if len(fields) > 2 and fields[1] == "module-null-sink" and f"sink_name={name}" in fields[2].split():
                self.pactl("unload-module", fields[0])
                return
        raise AssertionError(f"no module holds sink {name}")

    def sinks(self):
        return [line.split("\t")[1] for line in self.pactl("list", "short", "sinks").splitlines()]

    def set_default_sink(self, name):
        """The user's choice of default sink. Natively it is set as the
        session manager's own tool sets it, in the metadata that it follows
        (where PipeWire's PulseAudio service puts it too)."""
        if self.kind != "pipewire-native":
            self.pactl("set-default-sink", name)
            return
        done = subprocess.run(["pw-metadata", "-n", "default", "0", "default.configured.audio.sink",
                               f'{{ "name": "{name}" }}', "Spa:String:JSON"],
                              env=self.env, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"pw-metadata: {done.stderr.strip()}")

    def streams_of(self, pid):
        """How each stream of process `pid` reaches the server: NATIVE when
        the process is the PipeWire daemon's own peer (the daemon's record
        of it, pipewire.sec.pid) and no service made its client, else
        PULSE_PROTOCOL (its client names the process)."""
        clients = {entry["#"]: entry for entry in pactl_entries(self.pactl("list", "clients"), "Client #")}
        ways = []
        for stream in pactl_entries(self.pactl("list", "sink-inputs"), "Sink Input #"):
            client = clients.get(stream.get("Client"), {})
            if "client.api" not in client and client.get("pipewire.sec.pid") == str(pid):
                ways.append(NATIVE)
            elif client.get("application.process.id") == str(pid):
                ways.append(PULSE_PROTOCOL)
        return ways


def pactl_entries(listing, header):
    """The entries of a `pactl list` listing, each a dict of its fields
    ("Client": "12") and properties, its index under "#"."""
    entries = []
    for line in listing.splitlines():
        if line.startswith(header):
            entries.append({"#": line[len(header):].strip()})
        elif entries and ": " in line and " = " not in line:
            key, value = line.strip().split(": ", 1)
            entries[-1].setdefault(key, value)
        elif entries and line.endswith('"') and ' = "' in line:
            key, value = line.strip().split(' = "', 1)
            entries[-1][key] = value[:-1]
    return entries


def low_latency(sinks, name):
    """Whether sink `name` in `pactl list sinks` runs at 10 ms or less."""
    ours = False
    for line in sinks.splitlines():
        line = line.strip()
        if line.startswith("Name:"):
            ours = line == f"Name: {name}"
        elif ours and line.startswith("Latency:"):
            words = line.split()
            return len(words) > 1 and words[1].isdigit() and int(words[1]) <= 10000
    return False


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def process_cpu(pid):
    """The CPU time of all of a process's threads so far, in seconds, from the
    scheduler's own count (stat's ticks are too coarse for a few ms)."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
    except FileNotFoundError:
        return None
    return total / 1e9


# --- the events ------------------------------------------------------------
# Each takes the output away and brings it back, and returns the moment it
# answered again: when a sink that came back first brought its monitor
# anything (see Monitors.flowing_after), or the command that brought it back
# returned. `wait` keeps the
# player's terminal read meanwhile.

def killed(sig):
    def event(trial):
        pids = trial.server.pids()
        trial.server.kill(sig)
        trial.server.wait_gone(pids)
        trial.waiting()
        trial.wait(RESTART_AFTER)
        trial.waited()
        return trial.back_on_new_sink(trial.server.start)
    return event


def only_sink_removed(trial):
    trial.server.unload_sink("out")
    trial.waiting()
    trial.wait(AWAY)
    trial.waited()
    return trial.back_on_new_sink(lambda: trial.server.load_sink("out"))


def sink_removed_beside_another(trial):
    trial.server.unload_sink("out")
    return time.monotonic()


def default_changed(trial):
    trial.server.set_default_sink("other")
    return time.monotonic()


def suspended(trial):
    trial.server.pactl("suspend-sink", "out", "1")
    trial.waiting()
    trial.wait(AWAY)
    trial.waited()
    trial.server.pactl("suspend-sink", "out", "0")
    return time.monotonic()


def hung(trial):
    trial.server.hang()
    try:
        trial.waiting()
        trial.wait(AWAY)
        trial.waited()
    finally:
        trial.server.hang(signal.SIGCONT)
    return time.monotonic()


class Event:
    def __init__(self, name, action, *, sinks=("out",), key_during=False, at_start=False, moves_to=None,
                 catches_up=False, not_on=None):
        self.name = name
        self.action = action
        self.sinks = sinks            # the sinks there before the event; "out" is the default
        self.key_during = key_during  # the key comes while the output is away
        self.at_start = at_start      # the player starts while the output is away
        self.moves_to = moves_to      # the sink the sound is to be heard on after it
        self.catches_up = catches_up  # the sink plays what it missed at once (see Result.gap)
        self.not_on = not_on or {}    # server kind: why the event cannot be heard there


EVENTS = [
    Event("server killed, started again 1.5 s later", killed(signal.SIGKILL)),
    Event("server stopped, started again 1.5 s later", killed(signal.SIGTERM)),
    Event("only sink removed, one loaded 3 s later", only_sink_removed),
    Event("sink removed while another exists", sink_removed_beside_another, sinks=SINKS, moves_to="other"),
    Event("default sink changed", default_changed, sinks=SINKS, moves_to="other"),
    # PipeWire 0.3.65's null sink says it runs again after a resume but plays
    # nothing more: not to this player, a new one, a native one (pw-cat) or
    # a new recorder.
    Event("sink suspended 3 s", suspended,
          not_on={kind: "its null sink plays nothing to anyone once resumed"
                  for kind in ("pipewire", "pipewire-native")}),
    Event("server hung 3 s", hung, catches_up=True),
    Event("key pressed while the server hangs", hung, key_during=True),
    Event("started while the server hangs 3 s", hung, at_start=True),
]


class Result:
    """What one trial measured. Times in seconds; None where it has none."""

    def __init__(self):
        self.first_line = None    # start of the player to its first line
        self.back = None          # output answering to sound, when it came back
        self.place_error = None   # where it came back less where it was last heard
        self.heard_on = None      # the monitor the sound came back on
        self.gap = None           # the longest stretch without sound around the event
        self.cpu = None           # the player's CPU share while it waited
        self.ended = None         # the key to the player's end
        self.ended_in_hang = None  # whether that end came before the server answered
        self.moved = None         # the output answering to sound on the sink it was to move to
        self.through = None       # how each stream of the player reached the server, at the end (THROUGH)
        self.left_behind = None   # whether sound was still heard on the sink it moved from
        self.status = None        # the player's wait status
        self.output = b""         # all it showed on the terminal
        self.stderr = b""
        self.attrs_restored = None
        self.notes = []           # what went wrong, in words


class Trial:
    """One event on one server with one player; run() gives a Result."""

    def __init__(self, kind, folder, event, listen, music, key=b"q", env=None, lines=True, native=True):
        self.server = Server(kind, folder)
        self.lines = lines  # the player writes tambro-demo's lines
        self.native = native  # the player reaches PipeWire natively where the kind is that (Server.player_env)
        self.event, self.listen, self.music, self.key = event, listen, music, key
        self.extra_env = env or {}
        self.run_ = None
        self.monitors = None
        self.cpu_from = None
        self.cpu_spent = None
        self.result = Result()

    # --- called by the events ---------------------------------------------

    def wait(self, seconds):
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            if self.run_ is None or not self.run_.running():
                time.sleep(left)
            else:
                self.run_.pump(min(0.02, left))

    def waiting(self):
        """The output is away: the player's CPU is counted from here, and a
        key that comes during the event comes now."""
        self.cpu_from = (time.monotonic(), self.cpu())
        if self.event.key_during and self.run_ is not None:
            self.wait(0.3)
            self.key_sent = time.monotonic()
            self.run_.send(self.key)
            self.run_.wait_until(lambda: not self.run_.running(), 2.5, "the end after the key")
            self.result.ended = time.monotonic() - self.key_sent

    def waited(self):
        if self.cpu_from is not None and self.run_ is not None and self.run_.running():
            since, before = self.cpu_from
            now = self.cpu()
            if before is not None and now is not None:
                self.result.cpu = (now - before) / (time.monotonic() - since)

    def back_on_new_sink(self, make):
        """Brings the output back on a sink made anew (`make` makes it) and
        returns when it answered: when the new sink's monitor first brought
        anything (see Monitors.flowing_after). PulseAudio's null sink, made
        anew, renders up to 2 s ahead at once until a stream asks for less,
        and what it renders before its keeper stream and the recorder of its
        monitor are there is heard by no one: a player that reached it
        first would seem to have skipped that much, however right it was
        (a card would play it). So there the player is held meanwhile (see
        _held). PipeWire's sink has no such block: the player runs on."""
        since = time.monotonic()
        if self.server.kind != "pulse" or self.run_ is None:
            make()
            return self.monitors.flowing_after(since, "out.monitor")
        return self._held(make, since)

    def _held(self, bring_back, since, settle=0.0):
        """Holds the player (SIGSTOP) while `bring_back` brings its output
        back and until sink out's monitor is heard again, and `settle` more;
        the output answers when the player goes on, which is returned. None
        when the monitor is not heard again."""
        os.kill(self.run_.pid, signal.SIGSTOP)
        try:
            bring_back()
            if self.monitors.flowing_after(since, "out.monitor") is None:
                return None
            time.sleep(settle)
        finally:
            os.kill(self.run_.pid, signal.SIGCONT)
        return time.monotonic()

    def cpu(self):
        return None if self.run_ is None else process_cpu(self.run_.pid)

    # --- the whole trial ----------------------------------------------------

    def run(self):
        server, event, result = self.server, self.event, self.result
        server.start()
        try:
            for sink in event.sinks[1:]:
                server.load_sink(sink)
            server.pactl("set-default-sink", "out")
            self.monitors = Monitors(self.listen, MONITORS, server.env)
            try:
                if self.monitors.ready_after(0, "out.monitor") is None:
                    raise AssertionError("the recorder never heard sink out")
                with tempfile.TemporaryDirectory(prefix="tambro-events-") as folder:
                    with open(self.music, "rb") as f, open(os.path.join(folder, "enigma.mp3"), "wb") as g:
                        g.write(f.read())
                    self._play(folder)
            finally:
                self.monitors.stop()
        finally:
            server.stop()
        return result

    def _play(self, folder):
        event, result = self.event, self.result
        env = dict(self.server.player_env if self.native else self.server.env, **self.extra_env)
        if event.at_start:
            self.server.hang()
        try:
            started = time.monotonic()
            with Run(double=False, cwd=folder, env=env) as run:
                self.run_ = run
                if event.at_start:
                    answered = self._start_in_hang(run, started)
                    last = started
                    last_place = 0.0
                else:
                    if self.lines:
                        run.wait_for_lines(1)
                        result.first_line = run.first_line_at - started
                    onset = self._wait_sound(started)
                    self.wait(max(0.0, onset + PLAYED - time.monotonic()))
                    happened = self.happened = time.monotonic()
                    answered = event.action(self)
                    if answered is None:
                        raise AssertionError("the output did not answer again")
                    last, last_place = self._last_heard(happened, answered)
                    if last is None:
                        raise AssertionError("no sound heard before the event")
                if result.ended is None:
                    self.wait(FOLLOW)
                    self._came_back(answered, last, last_place)
                    result.through = self.server.streams_of(run.pid)
                    key_sent = time.monotonic()
                    run.send(self.key)
                    run.wait_exit()
                    result.ended = time.monotonic() - key_sent
                else:
                    result.ended_in_hang = self.key_sent + result.ended < answered
                    run.wait_exit()
                result.status = run.status
                result.output = run.output
                result.stderr = run.stderr_bytes()
                result.attrs_restored = run.attrs_after() == run.attrs_before
        finally:
            self.run_ = None
            if event.at_start:
                self.server.hang(signal.SIGCONT)

    def _start_in_hang(self, run, started):
        """The player starts on a hung server: its first line, then the
        server goes on; the sound is then to start from the top."""
        self.happened = started
        if self.lines:
            run.wait_until(lambda: run.first_line_at is not None, 5.0, "the first line")
            self.result.first_line = run.first_line_at - started
        else:
            self.wait(0.5)
        self.waiting()
        self.wait(max(0.0, started + AWAY - time.monotonic()))
        self.waited()
        if self.server.kind != "pulse":
            self.server.hang(signal.SIGCONT)
            return time.monotonic()
        # PulseAudio's null sink, let go, renders the time it missed at once
        # from the streams it has, in a burst that the recorder of its
        # monitor does not hear (a card would not play so): a player whose
        # stream is there by then, as it is at once when its connection has
        # waited, would seem to have skipped its first seconds. So the player
        # is held until the sink has caught up.
        return self._held(lambda: self.server.hang(signal.SIGCONT), time.monotonic(), settle=0.1)

    def _wait_sound(self, started):
        deadline = time.monotonic() + 5
        while (onset := self.monitors.onset(started)) is None:
            if time.monotonic() > deadline:
                raise AssertionError("no sound before the event")
            self.wait(0.02)
        return onset[0]

    def _last_heard(self, happened, answered):
        """Where the sound was when it was last heard before its gap, and when:
        the end of the last sound before the first gap after the event, or
        the output's answer when there was no gap."""
        chunks = sorted((c.start, c.end, c) for c in self.monitors._chunks(happened - 1.0, answered) if c.loud())
        heard_until = None
        for start, end, chunk in chunks:
            if heard_until is not None and start - heard_until > GAP and heard_until >= happened - GAP:
                break
            if heard_until is None or end > heard_until:
                heard_until, source = end, chunk.source
        if heard_until is None:
            return None, None
        sound = self.monitors.last_sound(heard_until - 0.5, heard_until + 0.001, source)
        if sound is None:
            return None, None
        last = sound[0]
        # Read where it was, or a little earlier and counted on, where the
        # reading falls on the seam of a move to another sink.
        for earlier in (0.0, 0.1, 0.2, 0.3):
            probe = sound if earlier == 0.0 else self.monitors.last_sound(last - earlier - 0.5, last - earlier)
            place = None if probe is None else self.monitors.place_before(probe[1], probe[0] + 0.5 / RATE)
            if place is not None:
                return last, place + (last - probe[0])
        return last, None

    def _came_back(self, answered, last, last_place):
        result, monitors = self.result, self.monitors
        back = monitors.onset(last + 0.001)
        if back is None:
            result.notes.append("no sound after the output answered again")
            return
        when, source = back
        result.back = max(0.0, when - answered)
        result.heard_on = source
        result.gap = monitors.longest_gap(last, when + 0.2)
        if self.event.moves_to is not None:
            moved = monitors.onset(self.happened, source=f"{self.event.moves_to}.monitor")
            result.moved = None if moved is None else max(0.0, moved[0] - answered)
            # Once moved, nothing more where it was (nor on a recorder that
            # followed it there).
            result.left_behind = moved is not None and monitors.onset(moved[0] + 0.2, source="out.monitor") is not None
        # Read where it came back, or a little later and counted back, where
        # the first reading falls on the seam of a move to another sink (or
        # past a burst, see PARTLY_CAUGHT_UP).
        at = None
        settle = AFTER_BURST if self.event.catches_up and self.server.kind in PARTLY_CAUGHT_UP else 0.0
        for later in (settle, settle + 0.1, settle + 0.2, settle + 0.3):
            probe = (when, source) if later == 0.0 else monitors.onset(when + later)
            place = None if probe is None else monitors.place(probe[1], probe[0])
            if place is not None:
                at = place - (probe[0] - when)
                break
        if at is None or last_place is None:
            result.notes.append(f"the sound heard {'after' if at is None else 'before'} the event is not the sweep")
            return
        result.place_error = place_error(last_place, at)


def describe_result(result):
    def fmt(value, scale=1000.0, unit="ms", digits=0):
        return "n/a" if value is None else f"{value * scale:.{digits}f} {unit}"
    parts = [f"first line {fmt(result.first_line)}", f"back {fmt(result.back)}",
             f"place {fmt(result.place_error)}", f"cpu {fmt(result.cpu, 100.0, '%', 2)}",
             f"key to end {fmt(result.ended)}"]
    if result.heard_on:
        parts.append(f"on {result.heard_on}")
    if result.through is not None:
        parts.append(", ".join(result.through) or "no stream at the end")
    return ", ".join(parts + result.notes)
