"""The console's output and waits against the real binary: every line reaches
standard output when it is printed (through a pipe, with nothing typed), a
controller's quit wakes the console wherever it waits, a controller's listing goes
to the controller and leaves the console's pager alone, and an overlong answer to
a yes/no question never leaks into the next command."""

import os
import re
import sys
import unittest

from tarnwick_harness import ENTER, EXIT_QUESTION, HASHING_LINES, WELCOME, TarnwickTestCase, free_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "remote"))
import controller_peer as cp  # noqa: E402
from controller_peer import Controller  # noqa: E402

NAME, PASSWORD = "boss", "wren-secret"
PAGER_QUESTION = "press space bar for next page, 'q' to quit"
UNKNOWN = "Unrecognized command. type ? for help"


class ConsoleOutputTest(TarnwickTestCase):
    def shared_dir(self, work):
        share = os.path.join(work, "shared")
        os.makedirs(share)
        with open(os.path.join(share, "notes.txt"), "wb") as f:
            f.write(b"some notes\n")
        return share

    def with_controller(self, extra=(), mode="pty"):
        """A client with its controller door open and a controller logged in."""
        aport = free_port()
        args = ["port %d" % free_port(), "aport %d" % aport, "pass %s %s" % (NAME, PASSWORD), "-"] + list(extra)
        t = self.start(args=args, mode=mode)
        c = Controller(aport)
        self.addCleanup(c.close)
        c.login(NAME, PASSWORD)
        c.next(cp.E_OPTIONS)
        return t, c

    def test_lines_arrive_through_a_pipe_without_input(self):
        for extra in ((), ("!",)):
            with self.subTest(args=extra):
                work = self.private_dir()
                share = self.shared_dir(work)
                t = self.start(args=["a %s" % share] + list(extra), workdir=work, mode="pipe")
                # Nothing is typed: the lines the hash thread prints in the
                # background must come on their own.
                t.expect(HASHING_LINES[1])
                out = t.output
                self.assertLess(out.index(HASHING_LINES[0]), out.index(HASHING_LINES[1]))
                if not extra:
                    # The hash thread's lines may come between any two of these.
                    background = "(?:(?:%s)\n)*" % "|".join(re.escape(line) for line in HASHING_LINES)
                    shown = (WELCOME + "\n", ENTER + "\n", "> ")
                    t.expect(re.compile(background.join(re.escape(text) for text in shown)))
                t.close_input()
                if extra:
                    t.signal(15)
                self.assertEqual(t.wait_exit(), 0)

    def test_controller_quit_wakes_the_prompt(self):
        t, c = self.with_controller()
        t.expect(WELCOME + "\n" + ENTER + "\n")
        t.expect("> ")
        # An answered line shows the console back in its wait for the next one.
        m = t.mark()
        t.line("nosuchcommand")
        t.expect(UNKNOWN + "\n\n> ", start=m)
        # Unwoken, the console would wait for input for ever: any end is the wake's.
        c.send(cp.QUIT)
        self.assertEqual(t.wait_exit(60), 0)
        self.assertTrue(c.wait_closed())

    def test_controller_quit_wakes_the_question_of_a_controllers_q(self):
        # "- !": the controller's "q" asks on the console, where nobody answers;
        # its quit then ends the question and the program.
        t, c = self.with_controller(extra=["!"])
        c.command("q")
        t.expect(EXIT_QUESTION)
        # Nobody answers: the question keeps waiting (an observation window; a
        # late test only looks for less time).
        t.drain(0.3)
        self.assertIsNone(t.proc.poll())
        c.send(cp.QUIT)
        self.assertEqual(t.wait_exit(60), 0)

    def test_controller_listing_goes_to_the_controller_and_leaves_the_pager_alone(self):
        for extra in ((), ("!",)):
            with self.subTest(args=extra):
                t, c = self.with_controller(extra=extra)
                if not extra:
                    t.expect("> ")
                m = t.mark()
                # "?" is a paged listing at the console: here the controller asked.
                c.command("?")
                lines = c.printed_until("quit: q")
                self.assertEqual(lines[0], "Commands: (optional arguments)")
                self.assertEqual(len(lines), 60)
                t.expect("quit: q\n", start=m)
                self.assertNotIn(PAGER_QUESTION, t.drain(0.3)[m:])
                # Console output is not held behind it.
                m = t.mark()
                c.command("nosuchcommand")
                c.printed_until(UNKNOWN)
                t.expect(UNKNOWN, start=m, timeout=60)
                if not extra:
                    self.assertEqual(t.command("lines"), "24\n")
                    # The console's own listing still pages.
                    m = t.mark()
                    t.line("?")
                    t.expect(PAGER_QUESTION, start=m)
                    t.send("q")
                    t.expect("> ", start=t.mark())
                c.send(cp.QUIT)
                self.assertEqual(t.wait_exit(10), 0)

    def test_an_overlong_answer_does_not_leak_into_the_next_command(self):
        t = self.start()
        t.expect("> ")
        m = t.mark()
        t.line("q")
        t.expect(EXIT_QUESTION, start=m)
        m = t.mark()
        # "n" and more than 81 characters in all: the rest is no command line.
        t.line("n" + "q" * 120)
        t.expect("> ", start=m)
        # The start-up's own lines may come at any time; besides them the
        # answer is the page length alone.
        background = HASHING_LINES + ("Upload Queue not loaded",)
        # Dropped before the echo is taken off: a start-up line printed just
        # before "lines" was typed comes ahead of its echo.
        shown = t.command("lines", drop=background)
        self.assertEqual([line for line in shown.split("\n") if line], ["24"], shown)
        self.assertNotIn(UNKNOWN, t.output[m:])
        self.assertIsNone(t.proc.poll())
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
