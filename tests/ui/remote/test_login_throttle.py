"""A password guesser against the controller door of the real client: after a
wrong login its address waits (1 s, doubling) before its next login is even
checked, so in a window of GUESS_WINDOW seconds only a handful of guesses are
checked however fast they come; log.txt names the address of every refused
login; another address logs in meanwhile at once, and the guesser's own right
login works once its wait is over.

Guessers spread over 2,048 loopback addresses (127.0.1.0 to 127.0.8.255, each
connection bound to its own source address) get no more guesses judged than
the door's bound, DOOR_MOST_FAILURES in any DOOR_WINDOW seconds, counted from
log.txt (the judged ones it names, and the count of those it left out); the
first guesses are judged (the control), and the owner on an address of its own
gets in within a minute after the guessing stops."""

import os
import re
import select
import socket
import struct
import sys
import time
import unittest

import controller_peer as cp
from tarnwick_harness import TarnwickTestCase, free_port

NAME, PASSWORD = "boss", "wren-secret"
GUESS_WINDOW = 6.0
# Checked logins in the window: at 0, 1, 3 s (and 7 s, just past it).
MOST_CHECKED = 4
WRONG_LINE = re.compile(r"Controller login from 127\.0\.0\.1 refused: wrong name or password")
ANY_WRONG_LINE = re.compile(r"\]: Controller login from [0-9.]+ refused: wrong name or password")
WRONG_COUNT = re.compile(r'\]: (\d+) more lines like "Controller login from %s refused: wrong name or password')
DOOR_MOST_FAILURES = 30
DOOR_WINDOW = 20.0
SPREAD_SECONDS = 20.0
OWNER_WITHIN = 60.0
FIGURES = os.environ.get("LOG_FIGURES") == "1"


def spread_addresses():
    return ["127.0.%d.%d" % (x, y) for x in range(1, 9) for y in range(256)]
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

    def start_with_door(self):
        """A client with a login set and its controller door open; returns it and the door's port."""
        aport = free_port()
        t = self.start(args=["port %d" % free_port(), "aport %d" % aport, "pass %s %s" % (NAME, PASSWORD), "-"])
        t.expect("> ")
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", aport), timeout=1).close()
                return t, aport
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the door never opened")
                time.sleep(0.1)

    def test_guessing_is_slowed_per_address(self):
        t, aport = self.start_with_door()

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

    def test_guessing_from_many_addresses_stays_within_the_door_bound(self):
        t, aport = self.start_with_door()

        sources = spread_addresses()
        began = time.monotonic()
        guesses = 0
        while time.monotonic() - began < SPREAD_SECONDS:
            self.assertFalse(attempt(aport, NAME, "guess-%d" % guesses, source=sources[guesses % len(sources)]))
            guesses += 1
        spent = time.monotonic() - began
        stopped = time.monotonic()
        # The owner gets in from an address of its own once the guessing stops.
        while not attempt(aport, NAME, PASSWORD, source="127.0.0.1"):
            self.assertLess(time.monotonic() - stopped, OWNER_WITHIN, "the owner was kept out")
            time.sleep(0.2)
        owner_after = time.monotonic() - stopped

        t.signal(15)
        self.assertEqual(t.wait_exit(), 0)
        log = self.log_text(t)
        judged = len(ANY_WRONG_LINE.findall(log)) + sum(int(n) for n in WRONG_COUNT.findall(log))
        if FIGURES:
            print("\n%d guesses from %d addresses in %.1f s (%.0f a second), %d judged (%.1f a second); "
                  "owner in after %.1f s" % (guesses, min(guesses, len(sources)), spent, guesses / spent, judged,
                                             judged / spent, owner_after), file=sys.stderr)
        self.assertGreater(guesses, len(sources), "the guessers were too slow to use every address")
        self.assertGreaterEqual(judged, 1, "no guess was judged at all:\n" + log[-2000:])
        windows = 1 + int(spent // DOOR_WINDOW)
        self.assertLessEqual(judged, DOOR_MOST_FAILURES * windows)
        # The refusals are counted in a few lines, not one line per address.
        self.assertLess(log.count("\n"), 200)


if __name__ == "__main__":
    unittest.main()
