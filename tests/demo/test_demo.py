"""End-to-end tests of tambro-demo on a real pseudo-terminal, with the
recording double of the sound library in front of the real one.

    python3 test_demo.py --demo PATH --double-dir DIR [--addr2line PATH] [unittest args]
"""

import argparse
import fcntl
import os
import signal
import sys
import termios
import time
import unittest

from harness import (LINE, LINE_END, REPORT, Config, Run, assert_left_clean, describe, exited, function_at,
                     killed_by, pending_input, unraisable)

F_SETPIPE_SZ = 1031  # from <fcntl.h>; Python's fcntl has it only from 3.10 on
# The double's sample handle (see tambro_double.cpp).
HANDLE = 7


class Calls(unittest.TestCase):
    """What the program asks of the sound library, and when."""

    def test_four_calls_in_order_with_their_values_on_the_main_thread(self):
        with Run() as run:
            run.wait_for_lines(3)
            run.send(b"q")
            self.assertEqual(describe(run.wait_exit()), exited(0))
            self.assertEqual(run.calls(), [
                "TAMBRO_Init 0",
                'TAMBRO_Sample_LoadFile "enigma.mp3" 1 0',
                f"TAMBRO_Sample_Play {HANDLE} 0 0 1",
                "TAMBRO_Free",
            ])
            self.assertEqual({e.tid for e in run.log()}, {run.pid})
            self.assertEqual(run.stderr_bytes(), b"")

    def test_first_line_comes_one_pause_after_play(self):
        with Run() as run:
            run.wait_for_lines(1)
            played = [e.time for e in run.log() if e.kind == "return" and e.function == "TAMBRO_Sample_Play"]
            self.assertEqual(len(played), 1)
            # Never before the pause has passed; the upper bound only catches
            # a line that waits for something else (a second turn, a key).
            after_play = run.first_line_at - played[0]
            self.assertGreaterEqual(after_play, 0.0995)
            self.assertLess(after_play, 1.0)

    def test_key_during_a_slow_load_gives_exactly_one_line(self):
        with Run(env={"TAMBRO_DOUBLE_SLEEP": "TAMBRO_Sample_LoadFile=600"}) as run:
            run.wait_for_call("TAMBRO_Sample_LoadFile")
            run.send(b"k")
            self.assertEqual(describe(run.wait_exit()), exited(0))
            self.assertEqual(run.tty_lines(), 1)
            self.assertEqual(run.calls()[-1], "TAMBRO_Free")


class Keys(unittest.TestCase):
    """Which input ends the run."""

    def test_every_key_ends_the_run_unechoed(self):
        # Ctrl+Z, Ctrl+S/Q, Ctrl+V and Ctrl+O are the terminal's own keys until
        # the program takes them; Ctrl+D is end-of-file only in line mode.
        keys = {
            "letter": b"a", "enter": b"\r", "ctrl_z": b"\x1a", "ctrl_d": b"\x04",
            "ctrl_s": b"\x13", "ctrl_q": b"\x11", "ctrl_v": b"\x16", "ctrl_o": b"\x0f",
            "up_arrow": b"\x1b[A", "f5": b"\x1b[15~", "alt_x": b"\x1bx", "e_acute": "é".encode(),
        }
        for name, key in keys.items():
            with self.subTest(key=name), Run() as run:
                run.wait_for_lines(1)
                run.send(key)
                self.assertEqual(describe(run.wait_exit()), exited(0))
                self.assertEqual(run.output.replace(LINE, b"").strip(b"\r\n"), b"", "echoed or extra output")

    def test_type_ahead_is_discarded(self):
        with Run(type_ahead=b"typed before the start\nq") as run:
            run.wait_for_lines(4)
            self.assertTrue(run.running(), "type-ahead ended the run")
            run.send(b"x")
            self.assertEqual(describe(run.wait_exit()), exited(0))

    def test_mouse_and_focus_reports_are_not_keys_but_a_lone_esc_is(self):
        reports = [
            b"\x1b[M !!", b"\x1b[M\xff\x80\x90",    # X10 mouse, plain and with high bytes
            b"\x1b[<0;10;5M", b"\x1b[<0;10;5m",      # SGR press and release
            b"\x1b[<35;120;44M",                     # SGR motion
            b"\x1b[32;10;5M",                        # urxvt
            b"\x1b[I", b"\x1b[O",                    # focus in, focus out
        ]
        with Run() as run:
            run.wait_for_lines(1)
            run.send(b"".join(reports))         # as one burst
            for report in reports:              # and one by one
                run.send(report)
                run.pump(0.02)
            seen = run.tty_lines()
            run.wait_for_lines(seen + 3)
            self.assertTrue(run.running(), "a mouse or focus report ended the run")
            run.send(b"\x1b")
            self.assertEqual(describe(run.wait_exit()), exited(0))


class Ends(unittest.TestCase):
    """Every kind of end gives the terminal back exactly as it was, leaves no
    input behind for the shell, and writes nothing to stderr."""

    def test_each_end_restores_the_terminal(self):
        def key(run):
            run.send(b"q and more keys")

        def ctrl_c(run):
            run.send(b"\x03")

        def ctrl_backslash(run):
            run.send(b"\x1c")

        def kill_with(sig):
            return lambda run: os.kill(run.pid, sig)

        cases = [
            # name, run options, action, expected end, "^C" expected, TAMBRO_Free expected
            ("key", {}, key, exited(0), False, True),
            ("ctrl_c", {}, ctrl_c, killed_by(signal.SIGINT), True, False),
            ("ctrl_c_without_isig", {"isig": False}, ctrl_c, exited(0), False, True),
            ("ctrl_backslash", {}, ctrl_backslash, killed_by(signal.SIGQUIT), True, False),
            ("sigterm", {}, kill_with(signal.SIGTERM), killed_by(signal.SIGTERM), True, False),
            ("sighup", {}, kill_with(signal.SIGHUP), killed_by(signal.SIGHUP), True, False),
            ("sigint_from_outside", {}, kill_with(signal.SIGINT), killed_by(signal.SIGINT), True, False),
            ("run_time_error", {"stdout": "devfull"}, None, exited(4), False, False),
            ("fault_on_library_thread",
             {"env": {"TAMBRO_DOUBLE_FAULT": "segv", "TAMBRO_DOUBLE_FAULT_THREAD": "own",
                      "TAMBRO_DOUBLE_FAULT_DELAY": "500"}},
             None, exited(4), False, False),
        ]
        for name, options, action, end, caret_c, freed in cases:
            with self.subTest(end=name), Run(**options) as run:
                if action:
                    run.wait_for_lines(2)
                    action(run)
                self.assertEqual(describe(run.wait_exit()), end)
                assert_left_clean(self, run)
                self.assertEqual(b"^C" in run.output, caret_c)
                if caret_c:
                    # Written as "^C", "\r\n"; the terminal shows "\n" as "\r\n".
                    self.assertTrue(run.output.endswith(b"^C\r\r\n"), run.output[-40:])
                self.assertEqual("TAMBRO_Free" in run.calls(), freed)
                if name == "fault_on_library_thread":
                    report = REPORT.search(run.output.replace(b"\r\r\n", b"\r\n"))
                    self.assertIsNotNone(report, run.output[-80:])
                    self.assertEqual(report.group(1), b"216")

    def test_hang_up_of_the_terminal_ends_the_run(self):
        with Run(stdout="file") as run:
            run.wait_until(lambda: LINE in run.stdout_bytes(), what="a line")
            # The terminal going away: both sides closed, as when a window shuts.
            os.close(run.master)
            os.close(run.slave)
            run.master = run.slave = None
            self.assertEqual(describe(run.wait_exit()), killed_by(signal.SIGHUP))
            self.assertTrue(run.stdout_bytes().endswith(b"^C\r\n"))
            self.assertEqual(run.stderr_bytes(), b"")


class Output(unittest.TestCase):
    """Standard output that is not the terminal."""

    def test_redirected_stdout_holds_exactly_the_lines(self):
        with Run(stdout="file") as run:
            run.wait_until(lambda: run.stdout_bytes().count(LINE) >= 3, what="3 lines")
            run.send(b"q")
            self.assertEqual(describe(run.wait_exit()), exited(0))
            data = run.stdout_bytes()
            count = data.count(LINE)
            self.assertGreaterEqual(count, 3)
            self.assertEqual(data, (LINE + LINE_END) * count)
            self.assertEqual(run.output, b"", "something reached the terminal")

    def test_a_slow_reader_slows_the_run_but_loses_no_line(self):
        with Run(stdout="pipe") as run:
            fcntl.fcntl(run.stdout_pipe, F_SETPIPE_SZ, 4096)  # the smallest pipe
            data = b""
            for _ in range(40):  # a dribble: far less than the program writes
                time.sleep(0.05)
                data += os.read(run.stdout_pipe, 7)
            run.send(b"q")
            os.set_blocking(run.stdout_pipe, True)
            while chunk := os.read(run.stdout_pipe, 65536):
                data += chunk
            self.assertEqual(describe(run.wait_exit()), exited(0))
            count = data.count(LINE)
            self.assertGreaterEqual(count, 3)
            self.assertEqual(data, (LINE + LINE_END) * count)

    def test_failed_output_ends_the_run_with_code_4(self):
        # stdin off the terminal too: then no descriptor of the program's own
        # is opened before the library's, so a closed stdout that is handed
        # on would go to the library (the double's log).
        for stdout, stdin in (("closed", "tty"), ("closed", "devnull"), ("devfull", "tty"), ("pipe", "tty")):
            with self.subTest(stdout=stdout, stdin=stdin), Run(stdout=stdout, stdin=stdin) as run:
                if stdout == "pipe":
                    first = b""
                    while LINE + LINE_END not in first:
                        first += os.read(run.stdout_pipe, 64)
                    os.close(run.stdout_pipe)  # the reader goes away
                    run.stdout_pipe = None
                self.assertEqual(describe(run.wait_exit()), exited(4))
                assert_left_clean(self, run, unread=False)
                self.assertNotIn("TAMBRO_Free", run.calls())
                with open(run.log_path, "rb") as log:
                    self.assertNotIn(LINE, log.read())


class Faults(unittest.TestCase):
    """Faults in the sound library, on its own thread or the caller's."""

    def test_each_fault_gives_one_report_and_exit_code_4(self):
        double = os.path.join(Config.double_dir, "libtambro.so.1")
        cases = [
            # kind, thread, error number, function the place names (None: not in the double)
            ("segv", "own", 216, "fault_segv"),
            ("segv", "caller", 216, "fault_segv"),
            ("segv", "both", 216, "fault_segv"),
            ("bus", "own", 216, "fault_bus"),
            ("intdiv", "own", 200, "fault_intdiv"),
            ("fltdiv", "caller", 200, "fault_float"),
            ("fltovf", "own", 205, "fault_float"),
            ("fltund", "caller", 206, "fault_float"),
            ("fltinv", "own", 207, "fault_float"),
            ("stack", "caller", 202, "recurse"),
            ("trap", "own", 305, "fault_trap"),
            ("ill", "caller", signal.SIGILL, "fault_ill"),
            ("abort", "own", signal.SIGABRT, None),
        ]
        cannot = unraisable(double)
        for kind, thread, number_expected, function in cases:
            if number_expected in cannot:
                with self.subTest(fault=kind, thread=thread):
                    self.skipTest(cannot[number_expected])
                continue
            # "both" faults on two threads at the same moment.
            env = {"TAMBRO_DOUBLE_FAULT": kind, "TAMBRO_DOUBLE_FAULT_THREAD": thread,
                   "TAMBRO_DOUBLE_FAULT_DELAY": "0" if thread == "both" else "500"}
            with self.subTest(fault=kind, thread=thread), Run(stdout="file", env=env) as run:
                self.assertEqual(describe(run.wait_exit()), exited(4))
                data = run.stdout_bytes()
                self.assertEqual(len(REPORT.findall(data)), 1, data)
                report = REPORT.search(data)
                number, place = int(report.group(1)), report.group(2).decode()
                self.assertEqual(number, number_expected)
                # The lines written before the fault, then the report, last. A
                # fault on another thread may fall between a message and its
                # line end; the report's own line end then closes the line.
                body = data[:report.start()]
                self.assertEqual(data[report.start():], report.group(0), "output after the report")
                self.assertIn(body, ((LINE + LINE_END) * body.count(LINE),
                                     (LINE + LINE_END) * (body.count(LINE) - 1) + LINE), data)
                if thread == "own":
                    self.assertGreaterEqual(body.count(LINE), 1, "the loop ran on meanwhile")
                if function:
                    self.assertIn(function, function_at(double, place))
                assert_left_clean(self, run, unread=False)
                self.assertNotIn("TAMBRO_Free", run.calls())


class JobControl(unittest.TestCase):
    """Stopped, continued, in the background and brought to the foreground:
    the terminal is the demo's only while it runs in the foreground, and
    every end still gives it back exactly as it was."""

    def stopped_and_continued_with_the_terminal_reset(self, run):
        # SIGSTOP, which no handler sees, and a shell's reset meanwhile.
        self.assertTrue(run.holds_terminal())
        os.kill(run.pid, signal.SIGSTOP)
        termios.tcsetattr(run.slave, termios.TCSANOW, run.attrs_before)
        os.kill(run.pid, signal.SIGCONT)

    def started_in_the_background_then_brought_to_the_foreground(self, run):
        self.assertFalse(run.holds_terminal(), "taken from the background")
        typed = b"typed for the shell\n"
        run.send(typed)
        seen = run.lines()
        run.wait_until(lambda: run.lines() >= seen + 3, what="lines in the background")
        self.assertEqual(run.shell.stops, [], "stopped in the background")
        self.assertEqual(pending_input(run.slave), len(typed), "read from the background")
        run.shell.fg()

    def stopped_by_sigtstp_as_a_job(self, run):
        self.assertTrue(run.holds_terminal())
        os.kill(run.pid, signal.SIGTSTP)
        self.assertEqual(run.shell.wait_stopped(), signal.SIGTSTP)
        # This shell puts nothing back: the demo gave the terminal back itself.
        assert_left_clean(self, run, unread=False, stderr=False)
        run.send(b"typed for the shell")
        run.shell.fg()

    def stopped_then_continued_in_the_background_then_brought_back(self, run):
        os.kill(run.pid, signal.SIGSTOP)
        self.assertEqual(run.shell.wait_stopped(), signal.SIGSTOP)
        run.shell.bg()
        typed = b"typed for the shell\n"
        run.send(typed)
        seen = run.lines()
        run.wait_until(lambda: run.lines() >= seen + 3, what="lines in the background")
        self.assertFalse(run.holds_terminal(), "taken from the background")
        self.assertEqual(pending_input(run.slave), len(typed), "read from the background")
        run.shell.fg()

    def sigtstp_in_an_orphaned_process_group(self, run):
        # The kernel discards the stop: the terminal is given back and taken
        # again at once, and the run goes on.
        os.kill(run.pid, signal.SIGTSTP)

    def test_each_job_control_step_then_each_end_gives_the_terminal_back(self):
        def key(run):
            run.send(b"q")

        def ctrl_c(run):
            run.send(b"\x03")

        def run_error(run):
            os.close(run.stdout_pipe)  # the reader of the output goes away
            run.stdout_pipe = None

        steps = [
            # step, run options, the stops a job shell sees (never SIGTTIN or SIGTTOU)
            (self.stopped_and_continued_with_the_terminal_reset, {}, None),
            (self.started_in_the_background_then_brought_to_the_foreground, {"job": "background"}, []),
            (self.stopped_by_sigtstp_as_a_job, {"job": "foreground", "shell_resets": False},
             [signal.SIGTSTP]),
            (self.stopped_then_continued_in_the_background_then_brought_back, {"job": "foreground"},
             [signal.SIGSTOP]),
            (self.sigtstp_in_an_orphaned_process_group, {}, None),
        ]
        ends = [
            # end, run options, expected end
            (key, {}, exited(0)),
            (ctrl_c, {}, killed_by(signal.SIGINT)),
            (run_error, {"stdout": "pipe"}, exited(4)),
        ]
        for step, step_options, stops in steps:
            for end, end_options, expected in ends:
                with self.subTest(step=step.__name__, end=end.__name__), \
                        Run(**step_options, **end_options) as run:
                    run.wait_until(lambda: run.lines() >= 2, what="2 lines")
                    step(run)
                    # Taken again, and the keys typed before are not keys.
                    run.wait_until(run.holds_terminal, what="the terminal taken again")
                    shown = len(run.output)  # a shell's echo came before
                    seen = run.lines()
                    run.wait_until(lambda: run.lines() >= seen + 2, what="lines after the step")
                    end(run)
                    self.assertEqual(describe(run.wait_exit()), expected)
                    assert_left_clean(self, run)
                    if end is key:
                        self.assertEqual(run.output[shown:].replace(LINE, b"").strip(b"\r\n"), b"", "echoed")
                    if run.shell is not None:
                        self.assertEqual(run.shell.stops, stops)


class NotATerminal(unittest.TestCase):
    """Standard input that is not a terminal: nothing is read or counted."""

    def test_runs_until_ended_from_outside_and_reads_nothing(self):
        with Run(stdin="pipe", stdout="file") as run:
            run.wait_until(lambda: run.stdout_bytes().count(LINE) >= 5, what="5 lines")
            self.assertTrue(run.running())
            # No reader thread at all: nothing to read, nothing to cost.
            self.assertEqual(run.threads(), 1)
            os.kill(run.pid, signal.SIGTERM)
            self.assertEqual(describe(run.wait_exit()), killed_by(signal.SIGTERM))
            data = run.stdout_bytes()
            self.assertEqual(data, (LINE + LINE_END) * data.count(LINE) + b"^C\r\n")
            self.assertEqual(os.read(run.stdin_pipe, 100), b"keys nobody may read\n")
            assert_left_clean(self, run, unread=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--demo", required=True)
    parser.add_argument("--double-dir", required=True)
    parser.add_argument("--addr2line", default="addr2line")
    args, rest = parser.parse_known_args()
    Config.demo = os.path.abspath(args.demo)
    Config.double_dir = os.path.abspath(args.double_dir)
    Config.addr2line = args.addr2line
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
