#!/usr/bin/env python3
"""A smoke test on a pseudo-terminal: tambro-demo.exe started by Wine from a
terminal, as a user here would start it, writes its lines and ends on a key
with exit code 0 after calling TAMBRO_Free. The behaviour itself is the
driver's to check (Wine's console on a terminal is not a Windows console:
it adds its own escape sequences, and Escape comes late; see wine.h).

    pty_smoke.py DOUBLE_DIR
"""
import os
import pty
import select
import sys
import time

WINE = "/usr/lib/wine/wine64"
MESSAGE = b"TAMBRO ETO KRUTO!"


def main():
    directory = os.path.abspath(sys.argv[1])
    log = os.path.join(directory, "pty-smoke.log")
    if os.path.exists(log):
        os.remove(log)
    env = dict(os.environ, TAMBRO_DOUBLE_LOG="Z:" + log.replace("/", "\\"), WINEDEBUG="-all")
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(directory)
        os.execve(WINE, [WINE, "tambro-demo.exe"], env)
    seen = b""
    sent = False
    deadline = time.monotonic() + 60
    status = None
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                seen += os.read(fd, 4096)
            except OSError:  # the terminal's far side has closed
                pass
        if not sent and seen.count(MESSAGE) >= 3:
            os.write(fd, b"a")
            sent = True
            deadline = min(deadline, time.monotonic() + 10)
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("FAIL the run did not end; output: %r" % seen[-300:])
        return 1
    calls = open(log).read() if os.path.exists(log) else ""
    ok = sent and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 and "call TAMBRO_Free" in calls
    print(("ok  " if ok else "FAIL") + " lines on a terminal, a key ends the run with 0 after TAMBRO_Free")
    if not ok:
        print("status %r, %d lines, calls: %r" % (status, seen.count(MESSAGE), calls))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
