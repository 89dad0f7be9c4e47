"""Runs tambro-demo as a user meets it: on a real pseudo-terminal that is its
controlling terminal, with its stdout on the terminal, a file, /dev/full, a
pipe or closed, and (usually) the recording test double of the sound library
in front of the real one.

The test keeps the terminal's slave side open as well, so that it can read
the terminal's attributes before and after a run, and see what input a run
left behind for whatever reads the terminal next.

By default the demo leads a session of its own, as under a terminal window
with no shell. With `job` it is a job of a small job-control shell instead
(JobShell): a process group of its own, not orphaned, in the foreground or
the background of the shell's session.
"""

import fcntl
import os
import re
import resource
import select
import signal
import struct
import subprocess
import tempfile
import termios
import time

from emulator import Emulator

LINE = b"TAMBRO ETO KRUTO!"
LINE_END = b"\r\n"
REPORT = re.compile(rb"\r\nRunError #(-?\d+) at ([0-9A-F]{8})\r\n")

# Generous: a run that has not ended by then never will.
EXIT_TIMEOUT = 10.0


class Config:
    """Paths handed in by the build (see CMakeLists.txt)."""

    demo = None          # the tambro-demo executable
    double_dir = None    # the folder holding the double's libtambro.so.1
    addr2line = "addr2line"


class LogEntry:
    def __init__(self, line):
        fields = line.split(" ", 4)
        self.time = float(fields[0])
        self.tid = int(fields[1])
        self.kind = fields[2]           # "call" or "return"
        self.function = fields[3]
        self.args = fields[4] if len(fields) > 4 else ""

    def __repr__(self):
        return f"{self.kind} {self.function} {self.args}"


class Run:
    """One run of the demo. Use as a context manager: the process is killed
    and every descriptor closed when the test leaves it, whatever happened."""

    def __init__(self, *, stdout="tty", stdin="tty", isig=True, type_ahead=None,
                 double=True, env=None, cwd=None, wrapper=(), job=None, shell_resets=True):
        self.folder = tempfile.TemporaryDirectory(prefix="tambro-demo-")
        self.cwd = cwd or self.folder.name
        self.wrapper = list(wrapper)  # a command the demo runs under, e.g. valgrind
        self.log_path = os.path.join(self.folder.name, "calls.log")
        self.stdout_path = os.path.join(self.folder.name, "stdout")
        self.stderr_path = os.path.join(self.folder.name, "stderr")
        self.output = b""           # what reached the terminal's master side
        self.first_line_at = None   # CLOCK_MONOTONIC when the first line came
        self.status = None
        self.stdout_pipe = None     # our read end, for stdout="pipe"
        self.stdin_pipe = None      # our read end, for stdin="pipe"
        self.piped = b""            # what came through stdout="pipe", when read by lines()
        self.shell = None           # the JobShell, for job="foreground" or "background"

        self.master, self.slave = os.openpty()
        if not isig:
            attrs = termios.tcgetattr(self.slave)
            attrs[3] &= ~termios.ISIG
            termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.attrs_before = termios.tcgetattr(self.slave)

        child_env = {k: v for k, v in os.environ.items() if not k.startswith("TAMBRO_DOUBLE_")}
        if double:
            child_env["LD_LIBRARY_PATH"] = Config.double_dir
            child_env["TAMBRO_DOUBLE_LOG"] = self.log_path
        child_env.update(env or {})

        stdout_fd = self._open_stdout(stdout)
        stdin_fd = self._open_stdin(stdin)
        stderr_fd = os.open(self.stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        go_read, go_write = os.pipe()

        def start():
            self._child(stdin_fd, stdout_fd, stderr_fd, go_read, type_ahead is not None, child_env)

        if job is None:
            self.pid = os.fork()
            if self.pid == 0:
                os.setsid()
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                start()
        else:
            self.shell = JobShell(self.slave, start, foreground=job == "foreground", resets=shell_resets)
            self.pid = self.shell.job
        os.close(go_read)
        os.close(stderr_fd)
        for fd in (stdout_fd, stdin_fd):
            if fd is not None and fd != self.slave:
                os.close(fd)
        if type_ahead is not None:
            os.write(self.master, type_ahead)
        os.write(go_write, b"g")
        os.close(go_write)

    # --- set-up -----------------------------------------------------------

    def _open_stdout(self, kind):
        if kind == "tty":
            return self.slave
        if kind == "file":
            return os.open(self.stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        if kind == "devfull":
            return os.open("/dev/full", os.O_WRONLY)
        if kind == "pipe":
            self.stdout_pipe, write_end = os.pipe()
            return write_end
        if kind == "closed":
            return None
        raise ValueError(kind)

    def _open_stdin(self, kind):
        if kind == "tty":
            return self.slave
        if kind == "pipe":
            self.stdin_pipe, write_end = os.pipe()
            os.write(write_end, b"keys nobody may read\n")
            self.stdin_pipe_writer = write_end  # held open: no end of input
            return os.dup(self.stdin_pipe)
        if kind == "devnull":
            return os.open("/dev/null", os.O_RDONLY)
        raise ValueError(kind)

    def _child(self, stdin_fd, stdout_fd, stderr_fd, go_read, wait_for_type_ahead, env):
        try:
            os.dup2(stdin_fd, 0)
            if stdout_fd is None:
                os.close(1)
            else:
                os.dup2(stdout_fd, 1)
            os.dup2(stderr_fd, 2)
            # A shell starts commands with default dispositions and no core.
            for sig in (signal.SIGPIPE, signal.SIGINT, signal.SIGQUIT, signal.SIGXFSZ,
                        signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
                signal.signal(sig, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            os.read(go_read, 1)
            if wait_for_type_ahead:
                # Until the typed line has reached the terminal's input queue.
                deadline = time.monotonic() + 2
                while time.monotonic() < deadline and pending_input(0) == 0:
                    time.sleep(0.001)
            os.chdir(self.cwd)
            argv = Emulator.command + self.wrapper + [Config.demo]
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)

    # --- driving and watching ---------------------------------------------

    def send(self, data):
        os.write(self.master, data)

    def pump(self, timeout):
        """Reads what the terminal shows for up to `timeout` seconds."""
        end = time.monotonic() + timeout
        while self.master is not None:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                return
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            now = time.monotonic()
            if self.first_line_at is None and LINE in self.output + data:
                self.first_line_at = now
            self.output += data

    def wait_until(self, condition, timeout=EXIT_TIMEOUT, what="condition"):
        end = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > end:
                raise AssertionError(f"timed out waiting for {what}")
            if self.poll_exit() is not None and not condition():
                raise AssertionError(f"the demo ended ({describe(self.status)}) before {what}")
            self.pump(0.01)

    def wait_for_lines(self, count, timeout=EXIT_TIMEOUT):
        self.wait_until(lambda: self.tty_lines() >= count, timeout, f"{count} lines")

    def wait_for_call(self, function, timeout=EXIT_TIMEOUT):
        self.wait_until(lambda: any(e.kind == "call" and e.function == function for e in self.log()),
                        timeout, f"a call of {function}")

    def poll_exit(self):
        if self.status is None:
            if self.shell is not None:
                self.status = self.shell.poll()
            else:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
                if pid == self.pid:
                    self.status = status
        return self.status

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        end = time.monotonic() + timeout
        while self.poll_exit() is None:
            if time.monotonic() > end:
                raise AssertionError("the demo did not end")
            self.pump(0.01)
        self.pump(0.05)  # whatever is still on its way through the terminal
        return self.status

    def running(self):
        return self.poll_exit() is None

    # --- what a run left --------------------------------------------------

    def tty_lines(self):
        return self.output.count(LINE)

    def lines(self):
        """The lines written so far, to the terminal or to stdout="pipe"."""
        if self.stdout_pipe is None:
            return self.tty_lines()
        os.set_blocking(self.stdout_pipe, False)
        try:
            while chunk := os.read(self.stdout_pipe, 65536):
                self.piped += chunk
        except BlockingIOError:
            pass
        return self.piped.count(LINE)

    def holds_terminal(self):
        """Whether the terminal is in the demo's key mode: no echo, no lines."""
        return self.attrs_after()[3] & (termios.ECHO | termios.ICANON) == 0

    def stdout_bytes(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def stderr_bytes(self):
        """What the demo wrote to stderr (an emulator's own lines left out)."""
        with open(self.stderr_path, "rb") as f:
            return Emulator.program_stderr(f.read())

    def log(self):
        try:
            with open(self.log_path) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        # The last piece may be a line still being written.
        return [LogEntry(line) for line in text.split("\n")[:-1] if line]

    def calls(self):
        return [f"{e.function} {e.args}".strip() for e in self.log() if e.kind == "call"]

    def attrs_after(self):
        return termios.tcgetattr(self.slave)

    def unread_input(self):
        """What the next reader of the terminal would get: the bytes left in
        its input queue, a partial line included."""
        attrs = termios.tcgetattr(self.slave)
        raw = list(attrs)
        raw[6] = list(attrs[6])
        raw[3] &= ~termios.ICANON
        raw[6][termios.VMIN] = 0
        raw[6][termios.VTIME] = 0
        termios.tcsetattr(self.slave, termios.TCSANOW, raw)
        try:
            return os.read(self.slave, 4096)
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, attrs)

    def threads(self):
        """The demo's threads (an emulator's own left out)."""
        return len(os.listdir(f"/proc/{self.pid}/task")) - Emulator.own_threads()

    # --- clean-up ---------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.poll_exit() is None:
            os.kill(self.pid, signal.SIGKILL)
            if self.shell is None:
                os.waitpid(self.pid, 0)
        if self.shell is not None:
            self.shell.close()
        for fd in (self.master, self.slave, self.stdout_pipe, self.stdin_pipe,
                   getattr(self, "stdin_pipe_writer", None)):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.folder.cleanup()
        return False


class JobShell:
    """A stand-in for an interactive shell with job control. It leads a
    session on the terminal, starts the demo as a job in a process group of
    its own (in the foreground or the background), and does what a shell
    does when its job stops: takes the foreground back and, when `resets`,
    puts its own terminal settings back. `fg` and `bg` are its commands.

    It runs in a process of its own and tells the test what happens to the
    job over a pipe: "job <pid>", "stopped <signal>", "ended <status>"."""

    def __init__(self, slave, start_job, *, foreground, resets):
        self.stops = []         # the signals that stopped the job, in order
        self._status = None
        self._events = b""
        events_read, events_write = os.pipe()
        commands_read, self._commands = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(events_read)
                os.close(self._commands)
                self._serve(slave, start_job, foreground, resets, events_write, commands_read)
            finally:
                os._exit(127)
        os.close(events_write)
        os.close(commands_read)
        self._events_fd = events_read
        kind, value = self._next_event(block=True)
        assert kind == "job", (kind, value)
        self.job = int(value)

    # --- the test's side ----------------------------------------------------

    def fg(self):
        os.write(self._commands, b"fg\n")

    def bg(self):
        os.write(self._commands, b"bg\n")

    def poll(self):
        """The job's wait status once it has ended, else None; notes stops."""
        while self._status is None:
            event = self._next_event(block=False)
            if event is None:
                break
            kind, value = event
            if kind == "stopped":
                self.stops.append(signal.Signals(int(value)))
            elif kind == "ended":
                self._status = int(value)
        return self._status

    def wait_stopped(self, timeout=EXIT_TIMEOUT):
        seen = len(self.stops)
        end = time.monotonic() + timeout
        while len(self.stops) == seen:
            if self.poll() is not None or time.monotonic() > end:
                raise AssertionError(f"the job did not stop ({describe(self._status)})")
            time.sleep(0.005)
        return self.stops[-1]

    def close(self):
        os.close(self._commands)  # the shell's cue to go
        os.waitpid(self.pid, 0)
        os.close(self._events_fd)

    def _next_event(self, block):
        while b"\n" not in self._events:
            if not block and not select.select([self._events_fd], [], [], 0)[0]:
                return None
            chunk = os.read(self._events_fd, 4096)
            if not chunk:
                raise AssertionError("the job shell went away")
            self._events += chunk
        line, self._events = self._events.split(b"\n", 1)
        kind, value = line.decode().split(" ", 1)
        return kind, value

    # --- the shell's side, in its own process ---------------------------------

    def _serve(self, slave, start_job, foreground, resets, events, commands):
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        # As an interactive shell: the terminal's stop signals are not for it.
        for sig in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
            signal.signal(sig, signal.SIG_IGN)
        own_modes = termios.tcgetattr(slave)
        job = os.fork()
        if job == 0:
            os.setpgid(0, 0)
            if foreground:
                os.tcsetpgrp(slave, os.getpid())
            start_job()
        # Both sides set the group and the foreground, so that neither order
        # of the two processes can leave the job where it does not belong.
        os.setpgid(job, job)
        if foreground:
            os.tcsetpgrp(slave, job)
        os.write(events, f"job {job}\n".encode())
        # Nothing of the test's held here: a pipe's reader going away must
        # be seen by the job.
        keep = sorted((slave, events, commands))
        os.closerange(3, keep[0])
        os.closerange(keep[0] + 1, keep[1])
        os.closerange(keep[1] + 1, keep[2])
        os.closerange(keep[2] + 1, os.sysconf("SC_OPEN_MAX"))

        ended = False
        while True:
            ready = select.select([commands], [], [], 0.005)[0]
            if ready:
                command = os.read(commands, 64)
                if not command:
                    return
                for word in command.split():
                    if word == b"fg" and not ended:
                        os.tcsetpgrp(slave, job)
                    if not ended:
                        os.killpg(job, signal.SIGCONT)
            if ended:
                continue
            pid, status = os.waitpid(job, os.WNOHANG | os.WUNTRACED)
            if pid != job:
                continue
            if os.WIFSTOPPED(status):
                os.tcsetpgrp(slave, os.getpgrp())
                if resets:
                    termios.tcsetattr(slave, termios.TCSANOW, own_modes)
                os.write(events, f"stopped {os.WSTOPSIG(status)}\n".encode())
            else:
                os.tcsetpgrp(slave, os.getpgrp())
                os.write(events, f"ended {status}\n".encode())
                ended = True


def pending_input(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def describe(status):
    if status is None:
        return "running"
    if os.WIFEXITED(status):
        return f"exit code {os.WEXITSTATUS(status)}"
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"status {status}"


def exited(code):
    return f"exit code {code}"


def killed_by(sig):
    return f"killed by {sig.name}"


def function_at(file, place):
    """The function that addr2line finds at `place` (hex text) in `file`."""
    out = subprocess.run([Config.addr2line, "-f", "-C", "-e", file, "0x" + place],
                         capture_output=True, text=True, check=True).stdout
    return out.splitlines()[0] if out else ""
