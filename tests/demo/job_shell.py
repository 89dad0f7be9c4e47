"""A stand-in for an interactive shell with job control, for the demo to run
as one of its jobs (harness.Run's `job`)."""

import fcntl
import os
import select
import signal
import termios
import time

from status import EXIT_TIMEOUT, describe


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
