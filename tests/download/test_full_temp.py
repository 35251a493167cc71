"""A temp directory on a full disk: the download stops with one line naming the
directory and the cause ("No space left on device") and shows "Insufficient Disk
Space.", instead of a line per block; once there is room and the user takes the
download up again, it finishes byte-identical. The temp directory is a small
tmpfs mounted in a private mount namespace of this test (root only; the test is
skipped otherwise)."""

import os
import random
import subprocess
import time
import unittest

from part_records import md4
from pref_met import INT, NAME, STRING, VERSION, make_pref_met
from serving_peer import ServingPeer, wait_for_file
from small_disk import mount_small_disk
from tarnwick_harness import ENTER, HASHING_LINES, WELCOME, TarnwickTestCase, free_port

ROOM = 1024 * 1024
SIZE = 2500000



class FullTempTest(TarnwickTestCase):
    def setUp(self):
        self.dir = self.private_dir()
        self.temp = os.path.join(self.dir, "temp")
        os.makedirs(self.temp)
        mount_small_disk(self, self.temp, ROOM)
        self.port = free_port()
        user = [(NAME, STRING, "filler"), (VERSION, INT, 10501)]
        # No reserve: the disk check must not stop the download before it writes.
        with open(os.path.join(self.dir, "pref.met"), "wb") as f:
            f.write(make_pref_met(0, 0, bytes(range(2, 18)), user,
                                  [("doorPort", INT, free_port()), ("resHD", INT, 0)]))

    def test_full_temp_disk_stops_the_download_with_one_line(self):
        data = random.Random(41).randbytes(SIZE)
        file_hash = md4(data)
        t = self.start(args=["port %d" % self.port], workdir=self.dir)
        t.expect(WELCOME)
        t.expect(ENTER)
        t.expect("> ")
        m = t.mark()
        t.line("dllink trwk://|file|full.bin|%d|%s|" % (SIZE, file_hash.hex().upper()))
        t.expect("Downloading: full.bin", start=m)
        peer = ServingPeer(self.port, 61, file_hash, b"full.bin", lambda a, b: data[a:b])
        self.addCleanup(peer.close)
        peer.start()

        t.expect("Can't write to %s/full.bin/: No space left on device. full.bin waits for free space." % self.temp,
                 timeout=30)
        t.wait_for("vd", "Insufficient Disk Space.", 20)
        t.drain(3)
        self.assertEqual(t.output.count("Can't write"), 1, t.output[-3000:])
        self.assertNotIn("Not all written", t.output)
        self.assertNotIn("partial info not saved", t.output)

        # Room made, the user takes it up again: it finishes.
        self.assertEqual(subprocess.run(["mount", "-o", "remount,size=%d" % (4 * SIZE), self.temp]).returncode, 0)
        t.command("m 1 p", drop=HASHING_LINES)
        t.command("m 1 r", drop=HASHING_LINES)
        self.assertTrue(wait_for_file(os.path.join(self.dir, "incoming", "full.bin"), data, 30, t),
                        t.output[-3000:])
        self.assertEqual(t.output.count("Can't write"), 1, t.output[-3000:])
        self.assertIsNone(peer.error)
        peer.close()
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
