"""A client killed with SIGKILL in the middle of a download keeps what its record
had saved: a part is saved in the record as soon as it is verified, and data
that keeps arriving is saved at most a few seconds after it came. The peer
(serving_peer.py) has the file and its hash set; it sends first only the second
part (which the client verifies against the part hash), then, to the restarted
client, only the start of the first part (which no crumb hash can verify); it
says it has just those crumbs. The
client is killed right after each of them, started again in the same directory,
and must keep both: the record on disk and "vd" say so, and the part files hold
the bytes."""

import os
import random
import re
import signal
import sys
import time
import unittest

from part_records import CRUMB, PART, gaps_in_record
from serving_peer import ServingPeer
from tarnwick_harness import HASHING_LINES, TarnwickTestCase, free_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from md4ref import md4  # noqa: E402

TAIL = 1000000
EARLY = 3 * CRUMB        # the start of the first part: received, never verified
SIZE = PART + TAIL
NAME = "crash.bin"
# The line under the name in "vd": status, size and transferred KiB.
TRANSFERRED = re.compile(re.escape(NAME) + r":\n\t\t[^\t]*\t\d+k\t(\d+)k\t")
# Seconds a step may take: a part's transfer and check, or a restart's check of
# the part files, under the sanitizers on a loaded machine.
WAIT = 150


class CrashKeepsProgressTest(TarnwickTestCase):
    def setUp(self):
        self.dir = self.private_dir()
        self.port = free_port()
        self.early = random.Random(21).randbytes(EARLY)
        self.tail = random.Random(22).randbytes(TAIL)
        # The first part is never sent whole, so its hash is never checked: any
        # 16 bytes make a hash set whose file hash is right.
        self.part_hashes = [random.Random(23).randbytes(16), md4(self.tail)]
        self.file_hash = md4(b"".join(self.part_hashes))
        self.record = os.path.join(self.dir, "temp", NAME, "1.part.met")

    def read(self, start, end):
        data = self.early + bytes(PART - EARLY) + self.tail
        return data[start:end]

    def start_client(self):
        return self.start_console(workdir=self.dir, port=self.port)

    def serve(self, n, crumbs):
        peer = ServingPeer(self.port, n, self.file_hash, NAME.encode(), self.read, part_hashes=self.part_hashes,
                           crumbs=crumbs, size=SIZE)
        self.addCleanup(peer.close)
        peer.start()
        return peer

    def kill(self, t):
        os.killpg(t.proc.pid, signal.SIGKILL)
        t.wait_exit()

    def saved_gaps(self):
        try:
            with open(self.record, "rb") as f:
                return gaps_in_record(f.read())
        except (OSError, IndexError, KeyError):
            return None

    def wait_saved(self, t, gaps, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.saved_gaps() != gaps:
            t.drain(0.2)
        self.assertEqual(self.saved_gaps(), gaps, t.output[-3000:])

    def received_kib(self, t, seconds=WAIT):
        """The transferred KiB "vd" shows once the restarted download was checked."""
        end = time.monotonic() + seconds
        while True:
            shown = t.command("vd", timeout=WAIT, drop=HASHING_LINES)
            m = TRANSFERRED.search(shown)
            if m and "Hashing..." not in shown:
                return int(m.group(1))
            self.assertLess(time.monotonic(), end, shown)
            t.drain(0.2)

    def test_killed_client_keeps_the_verified_part_and_the_saved_data(self):
        t = self.start_client()
        t.line("dllink trwk://|file|%s|%d|%s|" % (NAME, SIZE, self.file_hash.hex().upper()))
        t.expect("Downloading: " + NAME, timeout=WAIT)
        peer = self.serve(41, range(PART // CRUMB, -(-SIZE // CRUMB)))
        # The verified part is shared at once; the client dies right then.
        t.wait_for("vf", NAME, WAIT)
        self.kill(t)
        self.assertIsNone(peer.error)
        peer.close()
        self.assertEqual(self.saved_gaps(), [(0, PART)])

        t = self.start_client()
        self.assertEqual(self.received_kib(t), TAIL // 1024)
        with open(os.path.join(self.dir, "temp", NAME, "1.2.part"), "rb") as f:
            self.assertTrue(f.read() == self.tail)
        self.assertNotIn("Corruption found", t.output)

        # Data that is never verified is saved too, a few seconds after it came.
        peer = self.serve(42, range(EARLY // CRUMB))
        self.wait_saved(t, [(EARLY, PART)], WAIT)
        self.kill(t)
        peer.close()

        t = self.start_client()
        self.assertEqual(self.received_kib(t), (TAIL + EARLY) // 1024)
        self.assertEqual(self.saved_gaps(), [(EARLY, PART)])
        with open(os.path.join(self.dir, "temp", NAME, "1.1.part"), "rb") as f:
            self.assertTrue(f.read()[:EARLY] == self.early)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
