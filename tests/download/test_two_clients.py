"""The main road between two real clients: A shares a directory and publishes it
on an independent index server (index_server.SharingIndexServer); B finds the
files by searching, downloads them from A and ends with byte-identical copies in
its incoming directory and nothing left of them in its temp directory. The sizes
cover a small file, exactly one part and several parts with a short last one.
(test_resume_two_clients.py stops B mid-way, with the same steps.)"""

import os
import random
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))

from index_server import SharingIndexServer  # noqa: E402
from tarnwick_harness import HASHING_LINES, TarnwickTestCase  # noqa: E402

PART = 9728000
DONE = "Done loading shared files."
WAIT = 120          # seconds a whole download may take under the sanitizers


def content(seed, size):
    return random.Random(seed).randbytes(size)


class TwoClientsBase(TarnwickTestCase):
    """A sharing index server, and the steps of the road between two clients."""

    def setUp(self):
        self.server = SharingIndexServer()
        self.addCleanup(self.server.close)

    def command(self, t, line, timeout=20):
        return t.command(line, timeout=timeout, drop=HASHING_LINES)

    def client(self, workdir=None):
        t = self.start_console(workdir=workdir)
        self.command(t, "verbose")
        return t

    def log_in(self, t):
        if "127.0.0.1" not in self.command(t, "vm"):
            self.assertIn("added", self.command(t, "n 127.0.0.1 %d" % self.server.port))
        t.line("c 1")
        t.wait_for("g", "Connected to: 127.0.0.1", 60)

    def sharer(self, files):
        """Client A with the files (name -> bytes) in a shared directory, logged in
        and with every file published."""
        a = self.client()
        share = a.path("shared")
        os.mkdir(share)
        for name, data in files.items():
            with open(os.path.join(share, name), "wb") as f:
                f.write(data)
        m = a.mark()
        # The rescan runs on the hash thread: wait for the command's own prompt
        # as well as for the end of the hashing, whichever comes first.
        a.command("a %s" % share)
        a.expect(DONE, start=m, timeout=60)
        self.log_in(a)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with self.server.lock:
                names = {r[0] for r in self.server.published.values()}
            if set(files) <= names:
                return a
            a.drain(0.2)
        self.fail("A never published %s; the server has %s" % (sorted(files), sorted(names)))

    def search_and_download(self, b, word, count):
        b.line("s %s" % word)
        shown = b.wait_for("vr", ")", 20)
        for number in range(1, count + 1):
            m = b.mark()
            b.line("d %d" % number)
            b.expect("Downloading: ", start=m)
        return shown

    def wait_incoming(self, b, files, seconds=WAIT):
        """Waits until each file is in B's incoming directory, whole; fails with
        what B showed otherwise."""
        incoming = b.path("incoming")
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            present = set(os.listdir(incoming)) if os.path.isdir(incoming) else set()
            if all(name in present and os.path.getsize(os.path.join(incoming, name)) == len(data)
                   for name, data in files.items()):
                break
            b.drain(0.5)
        else:
            shown = self.command(b, "vd")
            self.fail("downloads unfinished after %d s; vd:\n%s\noutput:\n%s" % (seconds, shown, b.output[-4000:]))
        for name, data in files.items():
            with open(os.path.join(incoming, name), "rb") as f:
                self.assertTrue(f.read() == data, "%s differs from the original" % name)

    def assert_temp_clean(self, b, names, seconds=30):
        """Nothing of the named downloads is left in temp. The finished file
        reaches incoming before its temporary files are removed: waited for."""
        temp = b.path("temp")
        end = time.monotonic() + seconds
        while True:
            left = []
            for root, dirs, files in os.walk(temp):
                left += [os.path.join(root, n) for n in dirs + files]
            mine = [p for p in left for name in names if name in p]
            if not mine or time.monotonic() > end:
                break
            b.drain(0.2)
        self.assertFalse(mine, "left in temp: %s" % left)



class TwoClientsTest(TwoClientsBase):
    def test_search_and_download_three_sizes(self):
        files = {
            "tarn small.bin": content(1, 5000),
            "tarn one part.bin": content(2, PART),
            "tarn three parts.bin": content(3, 2 * PART + 1000),
        }
        a = self.sharer(files)
        b = self.client()
        self.log_in(b)
        shown = self.search_and_download(b, "tarn", 3)
        for name in files:
            self.assertIn(name, shown)
        self.wait_incoming(b, files)
        self.assert_temp_clean(b, files)
        self.assertEqual(b.quit(), 0)
        self.assertEqual(a.quit(), 0)


if __name__ == "__main__":
    unittest.main()
