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
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time

from job_shell import JobShell
# The tests take these from here too.
from status import EXIT_TIMEOUT, describe, exited, killed_by

LINE = b"TAMBRO ETO KRUTO!"
LINE_END = b"\r\n"
REPORT = re.compile(rb"\r\nRunError #(-?\d+) at ([0-9A-F]{8})\r\n")



class Config:
    """Paths handed in by the build (see CMakeLists.txt)."""

    demo = None          # the tambro-demo executable
    double_dir = None    # the folder holding the double's libtambro.so.1
    music = None         # the tune, for folder_with_tune()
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
    and every descriptor closed when the test leaves it, whatever happened.

    stdout        "tty" (the terminal), "file", "devfull", "pipe" or "closed"
    stdin         "tty", "pipe" (with a line in it nobody may read) or "devnull"
    isig          False: the terminal's signal keys off before the run
    type_ahead    bytes typed on the terminal before the demo starts
    double        True: the recording double of the library in front
    env           more environment for the demo
    cwd           where it runs (default: a folder of its own, with no tune)
    wrapper       a command the demo runs under, e.g. valgrind
    job           None (a session of its own), "foreground" or "background"
                  (a job of a JobShell)
    shell_resets  with `job`: the shell puts its own settings back on a stop
    """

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
        # The start, in order: (1) the child (or the shell's job) is made and
        # blocks reading the go pipe; (2) here, every descriptor that is the
        # child's alone is closed, so that a pipe's reader or writer going
        # away is seen; (3) the type-ahead is written to the terminal; (4)
        # "g" on the go pipe lets the child wait, when there was type-ahead,
        # until it has reached the terminal's input queue, and exec the demo.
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
            argv = self.wrapper + [Config.demo]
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
        with open(self.stderr_path, "rb") as f:
            return f.read()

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
        return len(os.listdir(f"/proc/{self.pid}/task"))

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


def pending_input(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def function_at(file, place):
    """The function that addr2line finds at `place` (hex text) in `file`."""
    out = subprocess.run([Config.addr2line, "-f", "-C", "-e", file, "0x" + place],
                         capture_output=True, text=True, check=True).stdout
    return out.splitlines()[0] if out else ""


# The error numbers a CPU has no trap for, by ELF machine, and why (see
# tests/faults/faults.h): the double's faults of those kinds raise nothing.
_NO_FLOAT_TRAP = "floating-point traps are optional on ARM and absent from most cores"
_UNRAISABLE = {
    40: {200: "32-bit ARM has no trap for an integer division by zero (libgcc's division raises SIGFPE "
              "itself, from inside libc), and " + _NO_FLOAT_TRAP,
         205: _NO_FLOAT_TRAP, 206: _NO_FLOAT_TRAP, 207: _NO_FLOAT_TRAP},
    183: {200: "AArch64 has no trap for an integer division by zero (it gives 0), and " + _NO_FLOAT_TRAP,
          205: _NO_FLOAT_TRAP, 206: _NO_FLOAT_TRAP, 207: _NO_FLOAT_TRAP},
}


def unraisable(file):
    """The error numbers that the CPU `file` (an ELF file) is built for
    cannot raise, each with the reason."""
    with open(file, "rb") as elf:
        header = elf.read(20)
    byte_order = "<" if header[5] == 1 else ">"
    (machine,) = struct.unpack(byte_order + "H", header[18:20])
    return _UNRAISABLE.get(machine, {})


def folder_with_tune(test, prefix):
    """A new folder holding the tune under the name the demo plays, for a
    run's `cwd`; removed when `test` ends."""
    folder = tempfile.TemporaryDirectory(prefix=prefix)
    test.addCleanup(folder.cleanup)
    shutil.copy(Config.music, os.path.join(folder.name, "enigma.mp3"))
    return folder.name


def assert_left_clean(test, run, *, unread=True, stderr=True):
    """The clean end of a run: the terminal's settings exactly as before it,
    and (unless told otherwise) no input left unread for the shell and
    nothing written to stderr."""
    test.assertEqual(run.attrs_after(), run.attrs_before)
    if unread:
        test.assertEqual(run.unread_input(), b"")
    if stderr:
        test.assertEqual(run.stderr_bytes(), b"")
