"""A block that fails its check is fetched again at once: a peer written here
(serving_peer.py) serves a file of one part to the real client and spoils one
block the first time it sends it. When the last block arrives the whole part
fails against the file hash, its bytes are missing again, and the requests the
source still held for them are asked for anew; the peer, which sends what it is
asked for and nothing else, then sends good data and the download ends
byte-identical in the incoming directory well within 30 s."""

import os
import random
import time
import unittest

from part_records import md4
from serving_peer import ServingPeer, wait_for_file
from tarnwick_harness import HASHING_LINES, TarnwickTestCase

SIZE = 1500000  # one part, four crumbs


class FailedCheckTest(TarnwickTestCase):
    def test_spoiled_block_is_fetched_again_and_the_download_ends(self):
        data = random.Random(21).randbytes(SIZE)
        file_hash = md4(data)
        t = self.start_console()
        m = t.mark()
        t.line("dllink trwk://|file|spoiled.bin|%d|%s|" % (SIZE, file_hash.hex().upper()))
        t.expect("Downloading: spoiled.bin", start=m)

        started = time.monotonic()
        peer = ServingPeer(t.peer_port, 7, file_hash, b"spoiled.bin", lambda a, b: data[a:b], spoil_at=700000)
        self.addCleanup(peer.close)
        peer.start()
        done = wait_for_file(t.path("incoming", "spoiled.bin"), data, 30, t)
        self.assertIsNone(peer.error)
        self.assertTrue(done, t.output[-3000:])
        self.assertLess(time.monotonic() - started, 30)
        self.assertTrue(peer.spoiled)
        # The check failed once, and the bytes were asked for again after it.
        self.assertIn("Corruption found in spoiled.bin at 0-%d" % SIZE, t.output)
        asked = sum(end - start for start, end in peer.requests)
        self.assertGreaterEqual(asked, 2 * SIZE - 200000, peer.requests)
        self.assertNotIn("Looking...", t.command("vd", drop=HASHING_LINES))
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
