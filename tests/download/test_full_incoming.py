"""A finished download whose file can't be moved (the incoming directory is on a
file system with too little room) is not lost: in both layouts the record says
the data is complete before the move is tried, the download stays listed as
"Insufficient Disk Space." with the line "could not be moved to", also across a
restart, and once room is made it completes byte-identical by itself, as every
download waiting for space goes on. The incoming directory is a small tmpfs
mounted in a private mount namespace of this test (root only; the test is
skipped otherwise)."""

import os
import random
import re
import time
import unittest

from part_records import Hashes, gaps_in_record, seed_single_layout
from serving_peer import ServingPeer
from small_disk import mount_small_disk
from pref_met import INT, NAME, STRING, VERSION, make_pref_met
from tarnwick_harness import HASHING_LINES, TarnwickTestCase, free_port

ROOM = 4 * 1024 * 1024



class FullIncomingTest(TarnwickTestCase):
    def setUp(self):
        self.dir = self.private_dir()
        self.incoming = os.path.join(self.dir, "incoming")
        os.makedirs(self.incoming)
        mount_small_disk(self, self.incoming, ROOM)
        # No reserve: the disk check must not stop the downloads before the move.
        self.port = free_port()
        user = [(NAME, STRING, "mover"), (VERSION, INT, 10501)]
        with open(os.path.join(self.dir, "pref.met"), "wb") as f:
            f.write(make_pref_met(0, 0, bytes(range(1, 17)), user,
                                  [("doorPort", INT, free_port()), ("resHD", INT, 0)]))

    def start_client(self):
        return self.start_console(workdir=self.dir, port=self.port)

    def wait_file(self, t, name, data, seconds=30):
        path = os.path.join(self.incoming, name)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if os.path.exists(path) and os.path.getsize(path) == len(data):
                break
            t.drain(0.2)
        with open(path, "rb") as f:
            self.assertTrue(f.read() == data, name)

    def wait_both_waiting(self, t):
        """Until "vd" lists both downloads as waiting for space; returns it."""
        shown = t.wait_for("vd", "Insufficient Disk Space.", 30)
        end = time.monotonic() + 20
        while shown.count("Insufficient Disk Space.") < 2 and time.monotonic() < end:
            t.drain(0.3)
            shown = t.command("vd", drop=HASHING_LINES)
        self.assertEqual(shown.count("Insufficient Disk Space."), 2, shown)
        return shown

    def test_completion_waits_for_room_in_both_layouts(self):
        temp = os.path.join(self.dir, "temp")
        joined = random.Random(31).randbytes(1500000)
        single = random.Random(32).randbytes(1600000)
        # Left by an earlier run, complete, with a received count that is wrong.
        seed_single_layout(temp, 6, "single.bin", single, Hashes(single), transferred=5)
        filler = os.path.join(self.incoming, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (ROOM - 1024 * 1024))

        t = self.start_client()
        # The other one is downloaded now, from a peer, in the directory layout.
        joined_hash = Hashes(joined).file
        m = t.mark()
        t.line("dllink trwk://|file|joined.bin|%d|%s|" % (len(joined), joined_hash.hex().upper()))
        t.expect("Downloading: joined.bin", start=m)
        peer = ServingPeer(self.port, 11, joined_hash, b"joined.bin", lambda a, b: joined[a:b])
        self.addCleanup(peer.close)
        peer.start()
        # Both finish, and neither fits.
        self.wait_both_waiting(t)
        self.assertEqual(len(re.findall(r"could not be moved to", t.output)), 2, t.output)
        # The records say that nothing is missing; the data stays in temp.
        with open(os.path.join(temp, "joined.bin", "1.part.met"), "rb") as f:
            self.assertEqual(gaps_in_record(f.read()), [])
        with open(os.path.join(temp, "6.part.met"), "rb") as f:
            self.assertEqual(gaps_in_record(f.read()), [])
        self.assertEqual(os.path.getsize(os.path.join(temp, "6.part")), len(single))
        self.assertEqual(sorted(os.listdir(self.incoming)), ["filler"])

        self.assertIsNone(peer.error)
        peer.close()
        # Still no room after a restart: both wait again, nothing is lost.
        self.assertEqual(t.quit(), 0)
        t = self.start_client()
        self.wait_both_waiting(t)
        self.assertEqual(sorted(os.listdir(self.incoming)), ["filler"])

        # Room made: both move by themselves, without "m # r".
        os.unlink(filler)
        freed = time.monotonic()
        self.wait_file(t, "joined.bin", joined, 90)
        self.wait_file(t, "single.bin", single, 90)
        print("moved %.1f s after room was made" % (time.monotonic() - freed))
        end = time.monotonic() + 30
        while os.listdir(temp) and time.monotonic() < end:
            t.drain(0.3)
        self.assertEqual(sorted(os.listdir(temp)), [])
        self.assertNotIn("Insufficient Disk Space.", t.command("vd", drop=HASHING_LINES))
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
