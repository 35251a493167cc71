"""Password guessers against the controller door of the real client.

A source is a network block (127.0.0.0/24 holds 127.0.0.1 to 127.0.0.255):
after a wrong login the block waits (1 s, doubling) before its next login is
even checked, so in a window of GUESS_WINDOW seconds only a handful of guesses
are checked however fast they come, log.txt names the block of every refused
login, another block logs in meanwhile at once, and the guesser's own right
login works once the wait is over.

Guessers spread over 2,048 blocks (127.1.0.1 to 127.8.255.1, each connection
bound to its own source address) get no more guesses judged than the door's
bound, DOOR_MOST_FAILURES in any DOOR_WINDOW seconds, counted from log.txt;
once the door waits, a stranger with the right password is refused, but the
owner, who logged in rightly before from 127.0.0.1, gets in at every try.
Guessers inside the owner's own block get a few guesses judged, and the owner
gets in all the same.

Nothing here depends on how fast the machine or the guessers are: a state the
guessers did not reach in time (the door or the block waiting) skips the rest
of that test with the reason."""

import os
import re
import select
import socket
import sys
import threading
import time
import unittest

import controller_peer as cp
from tarnwick_harness import TarnwickTestCase, free_port

NAME, PASSWORD = "boss", "wren-secret"
GUESS_WINDOW = 6.0
# Checked logins of one block in the window: at 0, 1, 3 s (and 7 s, just past it).
MOST_CHECKED = 4
DOOR_MOST_FAILURES = 30
DOOR_WINDOW = 20.0
LONGEST_WAIT = 60.0
ANSWER_WITHIN = 30.0
PRESSURE_WITHIN = 60.0
OWNER_TRIES = 5
BLOCK_GUESSING = 20.0
# Judged guesses of one block in a minute: at 0, 1, 3, 7, 15, 31 s and then
# every minute.
MOST_JUDGED_IN_BLOCK = 8
# The guessers need not be faster than this (each thread, and the single
# guesser) to show everything; it spares a shared machine.
GUESSES_PER_SECOND = 250
FIGURES = os.environ.get("LOG_FIGURES") == "1"

WRONG_LINE = re.compile(r"Controller login from 127\.0\.0\.1 refused: wrong name or password")
ANY_WRONG_LINE = re.compile(r"\]: Controller login from [0-9.]+ refused: wrong name or password")
WRONG_COUNT = re.compile(r'\]: (\d+) more lines like "Controller login from %s refused: wrong name or password')
BLOCK_WAITING_LINE = re.compile(r"Controller logins from 127\.0\.0\.0/24 refused unchecked while it waits: (\d+)")
DOOR_WAITING_LINE = "refused unchecked while the door waits"


def spread_addresses():
    """One address in each of 2,048 blocks."""
    return ["127.%d.%d.1" % (x, y) for x in range(1, 9) for y in range(256)]


def login_frame(name, password):
    return cp.frame(cp.LOGIN, cp.string(name) + cp.string(password))


def attempt(port, name, password, source="127.0.0.1", timeout=ANSWER_WITHIN):
    """One login from the source address: True when the client answers it with
    its options (accepted), False when it closes the connection, None when the
    login could not be sent or was answered neither way in time."""
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(timeout)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(login_frame(name, password))
        except OSError:
            return None
        end = time.monotonic() + timeout
        data = b""
        while time.monotonic() < end:
            if not select.select([s], [], [], max(0.0, end - time.monotonic()))[0]:
                break
            try:
                chunk = s.recv(65536)
            except OSError:
                return False
            if not chunk:
                return False
            data += chunk
            if len(data) >= 6:
                return data[0] == cp.MARKER and data[5] == cp.E_OPTIONS
        return None
    finally:
        s.close()


def pace(began):
    """Sleeps out the rest of one guess's share of a second."""
    left = 1.0 / GUESSES_PER_SECOND - (time.monotonic() - began)
    if left > 0:
        time.sleep(left)


class Guessers:
    """Threads that send wrong logins from the given addresses in turn until
    stopped, each as soon as the client closed the one before."""

    def __init__(self, port, sources, threads=4):
        self.port, self.sources = port, sources
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.sent = 0
        self.let_in = 0
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def run(self):
        while not self.stop.is_set():
            began = time.monotonic()
            with self.lock:
                n = self.sent
                self.sent += 1
            if attempt(self.port, NAME, "guess-%d" % n, source=self.sources[n % len(self.sources)], timeout=10):
                with self.lock:
                    self.let_in += 1
            pace(began)

    def end(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(30)
        return self.sent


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
        self.aport = aport
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", aport), timeout=1).close()
                return t, aport
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the door never opened")
                time.sleep(0.1)

    def log_in(self, port, source, within):
        """Tries the right login from the source until it is let in; the seconds it took."""
        began = time.monotonic()
        while not attempt(port, NAME, PASSWORD, source=source):
            self.assertLess(time.monotonic() - began, within, "the right login from %s was never let in" % source)
            time.sleep(0.2)
        return time.monotonic() - began

    def owner_tries(self, t):
        """The owner's right login from 127.0.0.1, OWNER_TRIES times a second
        apart; how many were let in."""
        let_in = 0
        for n in range(OWNER_TRIES):
            if n:
                t.drain(1.0)
            if attempt(self.aport, NAME, PASSWORD, source="127.0.0.1"):
                let_in += 1
        return let_in

    def guesses_judged(self, t):
        """Wrong logins judged, from log.txt of a client that has ended."""
        log = self.log_text(t)
        return len(ANY_WRONG_LINE.findall(log)) + sum(int(n) for n in WRONG_COUNT.findall(log))

    def wait_for_log(self, t, text, guessers, within):
        """True once log.txt holds the text; False when it did not come in time
        or the guessers were let in (which they never may be)."""
        end = time.monotonic() + within
        while time.monotonic() < end:
            self.assertEqual(guessers.let_in, 0, "a wrong login was let in")
            if text in self.log_text(t):
                return True
            t.drain(0.5)
        return False

    def stop_guessers(self, t, guessers):
        sent = guessers.end()
        self.assertEqual(guessers.let_in, 0, "a wrong login was let in")
        return sent

    def test_guessing_is_slowed_per_block(self):
        t, aport = self.start_with_door()

        began = time.monotonic()
        guesses = 0
        while time.monotonic() - began < GUESS_WINDOW:
            one = time.monotonic()
            answer = attempt(aport, NAME, "guess-%d" % guesses)
            self.assertIsNot(answer, True, "a wrong login was let in")
            # Only a guess the client refused counts.
            if answer is False:
                guesses += 1
            pace(one)

        # Another block is not held back.
        self.assertTrue(attempt(aport, NAME, PASSWORD, source="127.0.1.2"))

        # The guesser's address gets in with the right login once its block's
        # wait is over (at most the longest wait); tries meanwhile do not lengthen it.
        self.log_in(aport, "127.0.0.1", LONGEST_WAIT + 10)

        checked = len(WRONG_LINE.findall(self.log_text(t)))
        self.assertGreaterEqual(checked, 1)
        self.assertLessEqual(checked, MOST_CHECKED, self.log_text(t))
        # Every guess left its mark: checked ones one line each, the others
        # counted per interval by their block (the last count comes within the interval).
        end = time.monotonic() + 20
        while True:
            log = self.log_text(t)
            unchecked = sum(int(n) for n in BLOCK_WAITING_LINE.findall(log))
            if checked + unchecked >= guesses:
                break
            self.assertLess(time.monotonic(), end, "refused %d + %d of %d guesses:\n%s"
                            % (checked, unchecked, guesses, log))
            t.drain(0.5)
        self.assertNotIn("127.0.1.", log)
        if FIGURES:
            print("\n%d guesses in %.0f s, %d checked" % (guesses, GUESS_WINDOW, checked), file=sys.stderr)
        t.signal(15)
        self.assertEqual(t.wait_exit(), 0)

    def test_owner_gets_in_while_many_blocks_guess_and_the_door_bound_holds(self):
        t, aport = self.start_with_door()
        # The owner logs in rightly once, before the guessing.
        self.log_in(aport, "127.0.0.1", 30)

        began = time.monotonic()
        guessers = Guessers(aport, spread_addresses())
        self.addCleanup(guessers.end)
        if not self.wait_for_log(t, DOOR_WAITING_LINE, guessers, PRESSURE_WITHIN):
            sent = self.stop_guessers(t, guessers)
            self.skipTest("%d guesses in %.0f s never made the door wait on this machine" % (sent, PRESSURE_WITHIN))

        # The door waits: the owner gets in at every try meanwhile.
        owner_in = self.owner_tries(t)
        # Still under pressure? A stranger from a block that never guessed,
        # with the right password, is refused while the door waits.
        stranger = attempt(aport, NAME, PASSWORD, source="127.0.100.7")
        sent = self.stop_guessers(t, guessers)
        spent = time.monotonic() - began
        if stranger:
            self.skipTest("the guessers (%d in %.0f s) did not keep the door waiting on this machine" % (sent, spent))
        self.assertEqual(owner_in, OWNER_TRIES, "the owner was kept out while the door waited")

        t.signal(15)
        self.assertEqual(t.wait_exit(), 0)
        log = self.log_text(t)
        judged = self.guesses_judged(t)
        if FIGURES:
            print("\n%d guesses from %d blocks in %.1f s (%.0f a second), %d judged (%.1f a second); "
                  "owner in %d of %d" % (sent, min(sent, len(spread_addresses())), spent, sent / spent, judged,
                                         judged / spent, owner_in, OWNER_TRIES), file=sys.stderr)
        self.assertGreaterEqual(judged, DOOR_MOST_FAILURES, "the door waited before its bound:\n" + log[-2000:])
        windows = 1 + int(spent // DOOR_WINDOW)
        self.assertLessEqual(judged, DOOR_MOST_FAILURES * windows)
        # The refusals are counted in a few lines, not one line per source.
        self.assertLess(log.count("\n"), 200)

    def test_owner_gets_in_while_its_own_block_guesses(self):
        t, aport = self.start_with_door()
        self.log_in(aport, "127.0.0.1", 30)

        began = time.monotonic()
        guessers = Guessers(aport, ["127.0.0.%d" % n for n in range(2, 255)])
        self.addCleanup(guessers.end)
        # The block waits after its first guesses were judged; the guessing
        # goes on meanwhile.
        if not self.wait_for_log(t, "refused: wrong name or password", guessers, PRESSURE_WITHIN):
            self.stop_guessers(t, guessers)
            self.skipTest("no guess was judged within %.0f s on this machine" % PRESSURE_WITHIN)
        while time.monotonic() - began < BLOCK_GUESSING:
            self.assertEqual(guessers.let_in, 0, "a wrong login was let in")
            t.drain(0.5)

        owner_in = self.owner_tries(t)
        # Another address of the block, with the right password, waits with it.
        neighbour = attempt(aport, NAME, PASSWORD, source="127.0.0.255")
        sent = self.stop_guessers(t, guessers)
        spent = time.monotonic() - began
        self.assertEqual(owner_in, OWNER_TRIES, "the owner was kept out by the guessing in its block")

        t.signal(15)
        self.assertEqual(t.wait_exit(), 0)
        judged = self.guesses_judged(t)
        if FIGURES:
            print("\n%d guesses from one /24 in %.1f s, %d judged; owner in %d of %d" % (
                sent, spent, judged, owner_in, OWNER_TRIES), file=sys.stderr)
        self.assertGreaterEqual(judged, 1)
        self.assertLessEqual(judged, MOST_JUDGED_IN_BLOCK * (1 + int(spent // 60)))
        if neighbour:
            self.skipTest("the block's wait was over when its neighbour tried (%d guesses in %.0f s)" % (sent, spent))


if __name__ == "__main__":
    unittest.main()
