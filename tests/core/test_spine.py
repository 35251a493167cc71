"""The program starts, takes commands and stops: console, arguments, signals, log."""

import os
import re
import signal
import time
import unittest

from tarnwick_harness import ENTER, EXIT_QUESTION, HASHING_LINES, WELCOME, TarnwickTestCase

LOG_LINE = re.compile(r"^\[ \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} \]: (.*)$")
UNKNOWN = "Unrecognized command. type ? for help"


class SpineTest(TarnwickTestCase):
    def log_messages(self, t):
        lines = t.read_file("log.txt").decode().splitlines()
        out = []
        for line in lines:
            m = LOG_LINE.match(line)
            self.assertIsNotNone(m, "bad log line %r" % line)
            out.append(m.group(1))
        return out

    def test_start_quit_and_log(self):
        t = self.start()
        # The start's background lines may come before the first prompt.
        background = HASHING_LINES + ("Upload Queue not loaded",)
        t.expect(re.compile(re.escape(WELCOME + "\n" + ENTER + "\n") + r"((%s)\n)*> "
                            % "|".join(re.escape(x) for x in background)))
        m = t.mark()
        t.line("q")
        t.expect(EXIT_QUESTION, start=m)
        t.line("n")
        t.expect("> ", start=t.mark())   # still running
        self.assertIsNone(t.proc.poll())
        self.assertEqual(t.quit(), 0)
        self.assertEqual(self.log_messages(t), ["Start Tarnwick", "End Tarnwick"])

    def test_unknown_word_and_long_line(self):
        t = self.start()
        t.expect("> ")
        # The start's background lines come at any time: not between an answer
        # and its prompt here.
        t.expect(HASHING_LINES[1])
        m = t.mark()
        t.line("nosuchcommand")
        t.expect(UNKNOWN + "\n\n> ", start=m)
        # A line longer than 254 characters is taken in pieces of at most 254.
        m = t.mark()
        t.line("z" * 600)
        t.expect(re.compile(re.escape(UNKNOWN) + r"(.|\n)*" + re.escape(UNKNOWN) + r"(.|\n)*"
                            + re.escape(UNKNOWN) + r"\n\n> "), start=m)
        self.assertEqual(t.quit(), 0)

    def test_end_of_input_is_a_confirmed_quit(self):
        for mode in ("pty", "pipe"):
            with self.subTest(mode=mode):
                t = self.start(mode=mode)
                t.expect("> ")
                t.close_input()
                self.assertEqual(t.wait_exit(), 0)
                self.assertEqual(self.log_messages(t), ["Start Tarnwick", "End Tarnwick"])

    def test_stop_signals_shut_down_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                t = self.start()
                t.expect("> ")
                t.signal(sig)
                self.assertEqual(t.wait_exit(), 0)
                self.assertEqual(self.log_messages(t)[-1], "End Tarnwick")

    def test_wait_argument(self):
        t = self.start(args=["w2"])
        t.expect("Waiting 2\n")
        seen = time.monotonic()
        t.expect(WELCOME)
        self.assertGreaterEqual(time.monotonic() - seen, 1.8)
        self.assertEqual(t.quit(), 0)

    def test_command_argument_runs_before_welcome(self):
        t = self.start(args=["nosuchcommand"])
        t.expect(WELCOME)
        out = t.output
        self.assertIn(UNKNOWN, out)
        self.assertLess(out.index(UNKNOWN), out.index(WELCOME))
        self.assertEqual(t.quit(), 0)

    def test_run_without_prompt_until_stopped(self):
        t = self.start(args=["!", "nosuchcommand"])
        # The core's first pass over the settings prints this while the main
        # thread waits in "!": by then a prompt would have been printed.
        t.expect("Done loading shared files.", timeout=60)
        self.assertNotIn("> ", t.output)
        self.assertNotIn(UNKNOWN, t.output)
        self.assertIsNone(t.proc.poll())
        t.signal(signal.SIGTERM)
        self.assertEqual(t.wait_exit(), 0)
        out = t.output
        # Arguments after "!" run once the wait has ended, before the welcome lines.
        self.assertIn(UNKNOWN, out)
        self.assertNotIn("> ", out)
        self.assertEqual(self.log_messages(t), ["Start Tarnwick", "End Tarnwick"])

    def test_quit_given_as_argument(self):
        t = self.start(args=["q"])
        t.expect(EXIT_QUESTION)
        t.line("y")
        self.assertEqual(t.wait_exit(), 0)
        self.assertNotIn("> ", t.output)

    def test_quit_with_trailing_blank_asks_on_the_console(self):
        t = self.start()
        t.expect("> ")
        m = t.mark()
        t.line("q ")
        t.expect(EXIT_QUESTION, start=m)
        t.line("y")
        self.assertEqual(t.wait_exit(), 0)

    def test_idle_client_uses_almost_no_cpu(self):
        t = self.start()
        t.expect("> ")
        # Idle from the end of the start-up's run over the shared directories on.
        t.expect("Done loading shared files.")
        t.drain(0.5)
        # The CPU the client itself spends per second of the window: a loaded
        # machine stretches the window but adds no work to an idle client.
        before, began = t.cpu_seconds(), time.monotonic()
        t.drain(5)
        used = (t.cpu_seconds() - before) / (time.monotonic() - began)
        self.assertLess(used, 0.02, "idle CPU time %.4f s per second" % used)
        self.assertEqual(t.quit(), 0)


class PagerTest(TarnwickTestCase):
    HELP_FIRST = "Commands: (optional arguments)"
    QUESTION = "press space bar for next page, 'q' to quit"

    def test_pages_under_a_terminal(self):
        t = self.start()
        t.expect("> ")
        # The start's background lines come first: none lands inside a page.
        t.expect(HASHING_LINES[1])
        m = t.mark()
        t.line("?")
        t.expect(self.QUESTION, start=m)
        first = t.output[m:]
        self.assertIn(self.HELP_FIRST, first)
        self.assertNotIn("quit: q", first)
        t.send(" ")
        m2 = t.mark()
        t.expect(self.QUESTION, start=m2)
        t.send("x")        # other keys are ignored
        t.send("q")
        t.expect("> ", start=t.mark())
        self.assertNotIn("quit: q", t.output[m:])
        m = t.mark()
        t.line("?")
        t.expect(self.QUESTION, start=m)
        t.send("  ")
        t.expect("quit: q\n> ", start=m)
        self.assertEqual(t.quit(), 0)

    def test_pages_through_a_pipe(self):
        t = self.start(mode="pipe")
        t.expect("> ")
        t.send("?\n   ")
        # The start's background lines may come before the prompt.
        t.expect(re.compile(r"quit: q\n(%s\n)*> " % "|".join(re.escape(x) for x in HASHING_LINES)))
        self.assertEqual(t.output.count(self.QUESTION), 2)
        t.close_input()
        self.assertEqual(t.wait_exit(), 0)

    def test_listing_from_an_argument_shows_after_the_first_prompt_command(self):
        t = self.start(args=["?"], mode="pipe")
        t.expect("> ")
        self.assertNotIn(self.HELP_FIRST, t.output)
        t.send("nosuchcommand\nq")
        t.expect(self.QUESTION)
        self.assertIn(self.HELP_FIRST, t.output)


if __name__ == "__main__":
    unittest.main()
