"""One client serving more downloaders than it has upload slots, all at once:
the slots change hands many times a second (every upload that moves to another
part of the file makes way for a waiting peer), so slot offers and part
requests keep crossing queue ranks and the closing of idle connections. Every
downloader must still end with a byte-identical copy in its incoming directory,
and in far less time than the ten minutes a lost source waits before it tries
again."""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "download"))

from test_two_clients import PART, TwoClientsBase, content  # noqa: E402

DOWNLOADERS = 8
WAIT = 180          # seconds for all of them, under the sanitizers on two cores


class ManyDownloadersTest(TwoClientsBase):
    def test_every_downloader_finishes(self):
        name = "tarn crowd.bin"
        data = content(7, 3 * PART - 12345)
        a = self.sharer({name: data})
        clients = [self.client() for _ in range(DOWNLOADERS)]
        for b in clients:
            self.log_in(b)
        for b in clients:
            b.line("s crowd")
        for b in clients:
            b.wait_for("vr", ")", 20)
        for b in clients:
            m = b.mark()
            b.line("d 1")
            b.expect("Downloading: ", start=m)

        deadline = time.monotonic() + WAIT
        waiting = list(clients)
        while waiting and time.monotonic() < deadline:
            for b in list(waiting):
                path = b.path("incoming", name)
                if os.path.exists(path) and os.path.getsize(path) == len(data):
                    waiting.remove(b)
                b.drain(0.05)
            a.drain(0.05)
        if waiting:
            shown = [self.command(b, "vd") for b in waiting]
            self.fail("%d of %d downloads unfinished after %d s; vd:\n%s\nserver side vu/vq:\n%s\n%s"
                      % (len(waiting), DOWNLOADERS, WAIT, "\n".join(shown),
                         self.command(a, "vu"), self.command(a, "vq")))
        for b in clients:
            with open(b.path("incoming", name), "rb") as f:
                self.assertTrue(f.read() == data, "a copy differs from the original")
        for b in clients:
            self.assertEqual(b.quit(), 0)
        self.assertEqual(a.quit(), 0)


if __name__ == "__main__":
    unittest.main()
