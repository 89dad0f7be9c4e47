"""What running the demo under an emulator changes in what the tests see, in
one place. A build for another CPU (arm64, armhf) runs under qemu-user, named
by the build (CMAKE_CROSSCOMPILING_EMULATOR) and put in front of the program
here; no binfmt handler is needed. A native build has no emulator, and then
nothing here changes anything.
"""

import re
import shlex

# qemu-user reports a signal that ends its program with a core dump on its
# own stderr, a line the program never wrote.
_OWN_LINE = re.compile(rb"qemu: uncaught target signal \d+ \([^)\n]*\) - core dumped\n")


class Emulator:
    command = []  # the emulator and its arguments; empty for a native build

    @classmethod
    def set(cls, command_line):
        cls.command = shlex.split(command_line or "")

    @classmethod
    def active(cls):
        return bool(cls.command)

    @classmethod
    def own_threads(cls):
        """Threads the emulator adds to the program's own: qemu-user's RCU thread."""
        return 1 if cls.command else 0

    @classmethod
    def program_stderr(cls, data):
        """What the program itself wrote to stderr."""
        return _OWN_LINE.sub(b"", data) if cls.command else data
