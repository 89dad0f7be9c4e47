"""Wait statuses as the tests name them, and how long a test waits for one."""

import os
import signal

# Generous: a run that has not ended by then never will.
EXIT_TIMEOUT = 10.0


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
