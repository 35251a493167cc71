"""A download beside a garbage source that escapes its ban by coming back under
a new identity again and again. The peers (serving_peer.py, with the hash set
of the file and crumb maps) connect to the real client:

- an honest source that serves the whole file;
- a garbage source (right lengths, wrong bytes) that drops its connection every
  ROTATE seconds and connects again with a new user hash and a new port, so
  that every ban the client gives it is escaped at once.

The download must still end byte-identical in incoming within a bound: the
honest source is never left idle while bytes are missing, and the garbage of
each identity is limited to a few checks' worth.

Set SOURCE_FIGURES=1 to print the figures; SOURCE_FILE_SIZE changes the file."""

import os
import random
import re
import threading
import time
import unittest

from part_records import CRUMB, PART
from serving_peer import ServingPeer, wait_for_file
from tarnwick_harness import HASHING_LINES, TarnwickTestCase
from test_bad_sources import hashes

FIGURES = os.environ.get("SOURCE_FIGURES") == "1"
SIZE = int(os.environ.get("SOURCE_FILE_SIZE", PART + 6 * CRUMB + 777))  # two parts, 26 crumbs
ROTATE = float(os.environ.get("SOURCE_ROTATE", 3.0))  # seconds each garbage identity lives
HONEST_RATE = int(os.environ.get("SOURCE_HONEST_RATE", 1000000))  # bytes per second
WAIT = 200  # seconds the download may take under the sanitizers on a busy machine

DATA = random.Random(27).randbytes(SIZE)
NOISE = random.Random(72).randbytes(SIZE)
FILE_HASH, HASH_SET = hashes(DATA)


class RotatingGarbage(threading.Thread):
    """Serves garbage under a new identity (user hash and port) every ROTATE
    seconds until stopped."""

    def __init__(self, port, name):
        super().__init__(daemon=True)
        self.port, self.file_name = port, name
        self.stop = threading.Event()
        self.identities = 0
        self.sent_bytes = 0   # garbage bytes of the identities gone
        self.asked = 0        # bytes those identities were asked for
        self.current = None
        self.rng = random.Random(9)

    def run(self):
        while not self.stop.is_set():
            self.identities += 1
            user_hash = bytes(self.rng.randrange(256) for _ in range(16))
            peer = ServingPeer(self.port, 0, FILE_HASH, self.file_name, lambda a, b: NOISE[a:b],
                               hash_set=None if os.environ.get("SOURCE_GARBAGE_NO_PR") else HASH_SET,
                               announce_every=0.5, user_hash=user_hash, user_port=20000 + self.identities)
            self.current = peer
            peer.start()
            self.stop.wait(ROTATE)
            self.retire(peer)

    def retire(self, peer):
        peer.close()
        self.sent_bytes += peer.sent_bytes
        self.asked += sum(end - start for start, end in set(peer.requests))

    def close(self):
        self.stop.set()
        self.join(ROTATE + 15)


class GarbageIdentitiesTest(TarnwickTestCase):
    def test_a_garbage_source_with_a_new_identity_each_time_does_not_stop_the_download(self):
        name = "rotating.bin"
        t = self.start_console()
        m = t.mark()
        t.line("dllink trwk://|file|%s|%d|%s|" % (name, SIZE, FILE_HASH.hex().upper()))
        t.expect("Downloading: %s" % name, start=m)
        started = time.monotonic()
        garbage = RotatingGarbage(t.peer_port, name.encode())
        self.addCleanup(garbage.close)
        garbage.start()
        # The garbage comes first, so that it holds ranges when the honest one
        # arrives, and it sends faster than the honest one.
        honest = ServingPeer(t.peer_port, 7, FILE_HASH, name.encode(), lambda a, b: DATA[a:b], hash_set=HASH_SET,
                             announce_every=0.5, rate=HONEST_RATE)
        self.addCleanup(honest.close)
        end = time.monotonic() + 30
        while (not garbage.current or not garbage.current.requests) and time.monotonic() < end:
            t.drain(0.1)
        honest.start()
        # While it runs, vd never shows more transferred than the size.
        shown = []
        end = time.monotonic() + WAIT
        done = False
        while not done and time.monotonic() < end:
            row = re.search(r"\t\t[^\t]*\t(\d+)k\t(\d+)k\t", t.command("vd", drop=HASHING_LINES))
            if row:
                shown.append((int(row.group(1)), int(row.group(2))))
            done = wait_for_file(t.path("incoming", name), DATA, 2, t)
        took = time.monotonic() - started
        garbage.close()
        if FIGURES:
            print("\nrotating garbage: %.1f s (done: %s), %d identities sent %d bytes of garbage (asked %d), "
                  "honest sent %d, %d drops, %d corruption lines" % (
                      took, done, garbage.identities, garbage.sent_bytes, garbage.asked, honest.sent_bytes,
                      t.output.count("dropped from"), t.output.count("Corruption found")))
        # The client lets its sources go once the file is whole, and may reset
        # a connection that still brings data: only an earlier fault counts.
        self.assertTrue(honest.error is None or (done and "ConnectionResetError" in honest.error), honest.error)
        # The source that sent right data is never dropped for its neighbours' bytes.
        self.assertNotIn("(127.0.0.1:6007) dropped", t.output)
        self.assertTrue(shown)
        for size_k, transferred_k in shown:
            self.assertEqual(size_k, SIZE // 1024)
            self.assertLessEqual(transferred_k, size_k)
        told = "\n".join(line for line in t.output.splitlines() if "dropped" in line or "Corruption" in line)
        self.assertTrue(done, "not finished after %.0f s\n%s\n%s\n%s" % (
            took, told, t.command("vd", drop=HASHING_LINES), t.command("m 1 v", drop=HASHING_LINES)))
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
