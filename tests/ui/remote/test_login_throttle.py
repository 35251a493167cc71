"""A password guesser against the controller door of the real client: after a
wrong login its address waits (1 s, doubling) before its next login is even
checked, so in a window of GUESS_WINDOW seconds only a handful of guesses are
checked however fast they come; log.txt names the address of every refused
login; another address logs in meanwhile at once, and the guesser's own right
login works once its wait is over."""

import os
import re
import select
import socket
import struct
import time
import unittest

import controller_peer as cp
from tarnwick_harness import TarnwickTestCase, free_port

NAME, PASSWORD = "boss", "wren-secret"
GUESS_WINDOW = 6.0
# Checked logins in the window: at 0, 1, 3 s (and 7 s, just past it).
MOST_CHECKED = 4
WRONG_LINE = re.compile(r"Controller login from 127\.0\.0\.1 refused: wrong name or password")
WAITING_LINE = re.compile(r"Controller logins from 127\.0\.0\.1 refused unchecked while it waits: (\d+)")


def login_frame(name, password):
    return cp.frame(cp.LOGIN, cp.string(name) + cp.string(password))


def attempt(port, name, password, source="127.0.0.1", timeout=10.0):
    """One login from the source address; True when the client answers it with
    its options (accepted), False when it closes the connection."""
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
        s.sendall(login_frame(name, password))
        end = time.monotonic() + timeout
        data = b""
        while time.monotonic() < end:
            if not select.select([s], [], [], end - time.monotonic())[0]:
                break
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return False
            if not chunk:
                return False
            data += chunk
            if len(data) >= 6:
                return data[0] == cp.MARKER and data[5] == cp.E_OPTIONS
        raise AssertionError("no answer to a login within %.0f s" % timeout)
    finally:
        s.close()


class LoginThrottleTest(TarnwickTestCase):
    def log_text(self, t):
        try:
            with open(t.path("log.txt"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_guessing_is_slowed_per_address(self):
        aport = free_port()
        t = self.start(args=["port %d" % free_port(), "aport %d" % aport, "pass %s %s" % (NAME, PASSWORD), "-"])
        t.expect("> ")
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", aport), timeout=1).close()
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the door never opened")
                time.sleep(0.1)

        began = time.monotonic()
        guesses = 0
        while time.monotonic() - began < GUESS_WINDOW:
            self.assertFalse(attempt(aport, NAME, "guess-%d" % guesses))
            guesses += 1
        self.assertGreater(guesses, 20, "the guesser itself was too slow to show anything")

        # Another address is not held back.
        self.assertTrue(attempt(aport, NAME, PASSWORD, source="127.0.0.2"))

        # The guesser's address gets in with the right login once its wait is
        # over (at most the longest wait); tries meanwhile do not lengthen it.
        end = time.monotonic() + 70
        while not attempt(aport, NAME, PASSWORD):
            self.assertLess(time.monotonic(), end, "the right login was never let in")
            time.sleep(0.2)

        checked = len(WRONG_LINE.findall(self.log_text(t)))
        self.assertGreaterEqual(checked, 2)
        self.assertLessEqual(checked, MOST_CHECKED, self.log_text(t))
        # Every guess left its mark: checked ones one line each, the others
        # counted per interval (the last count comes within the interval).
        end = time.monotonic() + 20
        while True:
            log = self.log_text(t)
            unchecked = sum(int(n) for n in WAITING_LINE.findall(log))
            if checked + unchecked >= guesses:
                break
            self.assertLess(time.monotonic(), end, "refused %d + %d of %d guesses:\n%s"
                            % (checked, unchecked, guesses, log))
            t.drain(0.5)
        self.assertNotIn("127.0.0.2", log)
        print("\n%d guesses in %.0f s, %d checked" % (guesses, GUESS_WINDOW, checked))
        t.signal(15)
        self.assertEqual(t.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
