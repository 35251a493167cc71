"""Two downloads from one peer: B fetches a large file from A, and while that
upload runs B starts a second, small file that only A has. The second file must
start while (or as soon as) A serves the first one, and both must end
byte-identical in B's incoming directory within a bound."""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_two_clients import TwoClientsBase, content  # noqa: E402

PART = 9728000
# A serves at this rate (KB/s), so that the first upload lasts a while.
UPLOAD_LIMIT = 400
BIG = 2 * PART + 5000
SMALL = 700000
# Seconds the second file may take once the first one is done.
AFTER_FIRST = 30
# Seconds for both: the large file takes about BIG / UPLOAD_LIMIT / 1000.
BOUND = 150


class SecondFileTest(TwoClientsBase):
    def test_second_file_from_a_peer_that_already_serves(self):
        big = {"tarnbig first.bin": content(11, BIG)}
        small = {"tarnsmall second.bin": content(12, SMALL)}
        a = self.sharer(dict(big, **small))
        self.command(a, "dumax 0 %d" % UPLOAD_LIMIT)
        b = self.client()
        self.log_in(b)
        started = time.monotonic()
        b.line("s tarnbig")
        b.wait_for("vr", "tarnbig", 20)
        m = b.mark()
        b.line("d 1")
        b.expect("Downloading: ", start=m)
        # The first upload runs: some of the large file has arrived.
        temp = b.path("temp")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            got = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(temp) for f in fs
                      if f.endswith(".part"))
            if "Start Upload" in a.read_file("log.txt").decode(errors="replace") and got > 0:
                break
            b.drain(0.5)
        b.line("s tarnsmall")
        b.wait_for("vr", "tarnsmall", 20)
        m = b.mark()
        b.line("d 1")
        b.expect("Downloading: ", start=m)
        second = time.monotonic()
        # When each file reached incoming whole.
        incoming = b.path("incoming")
        done = {}
        deadline = started + BOUND
        while len(done) < 2 and time.monotonic() < deadline:
            for name, size in (("tarnbig first.bin", BIG), ("tarnsmall second.bin", SMALL)):
                path = os.path.join(incoming, name)
                if name not in done and os.path.exists(path) and os.path.getsize(path) == size:
                    done[name] = time.monotonic()
            b.drain(0.5)
        self.wait_incoming(b, dict(big, **small), seconds=10)
        first, other = done["tarnbig first.bin"], done["tarnsmall second.bin"]
        print("second file: done %.1f s after it was started, %.1f s after the first file; both: %.1f s"
              % (other - second, other - first, max(first, other) - started), file=sys.stderr)
        # It starts on the slot that serves the first file, or once that upload ends.
        self.assertLess(other - first, AFTER_FIRST, "the second file stalled after the first ended")
        self.assertEqual(b.quit(), 0)
        self.assertEqual(a.quit(), 0)


if __name__ == "__main__":
    unittest.main()
