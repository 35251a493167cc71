"""A download whose temp directory is removed, or whose finished file can't be
moved, says so once and loses nothing. Peers written here (serving_peer.py) send
the file, holding back the rest after a first piece until the trouble is made.
- The temp directory removed mid-download is made again by the client, the
  bytes already received come back with it, and the download finishes
  byte-identical without a line per block.
- A temp directory that can't be made again (a plain file of its name) pauses
  the download with one line naming the directory and the cause; once the user
  puts it right and resumes the download, it finishes.
- An incoming directory that can't be written gives one line naming it and the
  real cause (no made-up numbered target), the download waits as "Paused", and
  finishes when the user resumes it after the directory was put right."""

import os
import random
import re
import shutil
import subprocess
import time
import unittest

from part_records import CRUMB, md4
from serving_peer import HeldDownload, wait_for_file
from tarnwick_harness import HASHING_LINES, TarnwickTestCase

SIZE = 5 * CRUMB + 1000
DATA = random.Random(31).randbytes(SIZE)
FILE_HASH = md4(DATA)
FIRST = 2 * CRUMB         # sent before the trouble
# Lines the old client printed for every block it could not store.
BLOCK_LINES = ("Couldn't create Temp File", "Not all written")


class TempTroubleTest(HeldDownload, TarnwickTestCase):
    DATA, FILE_HASH = DATA, FILE_HASH

    def assert_no_block_lines(self, t):
        for text in BLOCK_LINES:
            self.assertNotIn(text, t.output)

    def test_temp_removed_mid_download_is_made_again(self):
        t = self.start_download("gone.bin")
        peer = self.serve(t, 51, "gone.bin", FIRST)
        self.wait_first_piece(t, peer)
        shutil.rmtree(t.path("temp"))
        # The client makes it again by itself, with the bytes it had.
        end = time.monotonic() + 20
        record = t.path("temp", "gone.bin", "1.part.met")
        while time.monotonic() < end and not os.path.exists(record):
            t.drain(0.2)
        self.assertTrue(os.path.exists(record), t.output[-3000:])
        # The user makes it too: nothing changes.
        os.makedirs(t.path("temp"), exist_ok=True)
        peer.go()
        self.assertTrue(wait_for_file(t.path("incoming", "gone.bin"), DATA, 30, t), t.output[-3000:])
        self.assert_no_block_lines(t)
        self.assertNotIn("Can't write", t.output)
        # The download's own files go once the finished file is in place.
        end = time.monotonic() + 30
        while time.monotonic() < end and os.listdir(t.path("temp")):
            t.drain(0.2)
        self.assertEqual(os.listdir(t.path("temp")), [])
        self.assertEqual(t.quit(), 0)

    def test_temp_that_cannot_be_made_pauses_once(self):
        t = self.start_download("blocked.bin")
        peer = self.serve(t, 53, "blocked.bin", FIRST)
        self.wait_first_piece(t, peer)
        temp = t.path("temp")
        shutil.rmtree(temp)
        with open(temp, "w") as f:
            f.write("not a directory")
        # More data comes meanwhile: still one line.
        peer.go()
        line = "Can't write to %s/blocked.bin/: Not a directory. blocked.bin paused." % temp
        t.expect(line, timeout=20)
        t.wait_for("vd", "Paused", 20)
        t.drain(3)
        self.assertEqual(t.output.count("Can't write"), 1, t.output[-3000:])
        self.assertNotIn("partial info not saved", t.output)
        self.assert_no_block_lines(t)

        # Put right and resumed, it finishes.
        os.unlink(temp)
        t.command("m 1 r", drop=HASHING_LINES)
        self.assertTrue(wait_for_file(t.path("incoming", "blocked.bin"), DATA, 30, t), t.output[-3000:])
        self.assertEqual(t.output.count("Can't write"), 1, t.output[-3000:])
        self.assertEqual(t.quit(), 0)

    def test_unwritable_incoming_is_named_with_its_cause(self):
        t = self.start_download("kept.bin")
        incoming = t.path("incoming")
        # Root writes anywhere: an immutable directory stands in for one without rights.
        if os.geteuid() == 0:
            if subprocess.run(["chattr", "+i", incoming], capture_output=True).returncode != 0:
                self.skipTest("chattr +i is not possible here")
            self.addCleanup(subprocess.run, ["chattr", "-i", incoming], capture_output=True)
            cause = "Operation not permitted"
        else:
            os.chmod(incoming, 0o555)
            self.addCleanup(os.chmod, incoming, 0o755)
            cause = "Permission denied"
        self.serve(t, 54, "kept.bin")
        t.expect(re.compile(r"could not be moved to %s/kept\.bin: %s\n" % (re.escape(incoming), cause)), timeout=30)
        shown = t.wait_for("vd", "Paused", 20)
        self.assertNotIn("Insufficient Disk Space.", shown)
        self.assertEqual(t.output.count("could not be moved to"), 1)
        self.assertNotRegex(t.output, r"\d+_kept\.bin")

        if os.geteuid() == 0:
            subprocess.run(["chattr", "-i", incoming], capture_output=True)
        else:
            os.chmod(incoming, 0o755)
        t.command("m 1 r", drop=HASHING_LINES)
        self.assertTrue(wait_for_file(os.path.join(incoming, "kept.bin"), DATA, 30, t), t.output[-3000:])
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
