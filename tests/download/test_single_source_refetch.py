"""A part fetched again from its only source finishes, every time. A peer
written here (serving_peer.py) is the download's one source; its hash set
holds crumb hashes made from a copy of the file with one byte changed, and it
sends that changed byte the first time. So every crumb passes its check while
the part fails against the file hash: the whole part is fetched again, and the
crumb whose hash lies then fails twice more before its part's check settles
it. Each run is a new file (its last bytes differ) from a new source, one after
another in one client:

- a peer that sends what it is asked for;
- a peer that skips a request's range when it equals the range it finished
  last, as an uploader may;
- a peer that sends every range twice.

Each run must end byte-identical in the incoming directory within RUN_WAIT
seconds, with nothing else put there. Set REFETCH_RUNS to change the number of
runs of the first kind (10 by default; 3 of each other kind follow);
REFETCH_FIGURES=1 prints the time of every run."""

import os
import random
import time
import unittest

from part_records import CRUMB, PART, md4
from serving_peer import ServingPeer, wait_for_file
from tarnwick_harness import TarnwickTestCase

RUNS = int(os.environ.get("REFETCH_RUNS", "10"))
FIGURES = os.environ.get("REFETCH_FIGURES") == "1"
SIZE = int(os.environ.get("REFETCH_SIZE", 2 * PART + CRUMB + 1000))  # three parts, the last short
RUN_WAIT = 90  # seconds one run may take under the sanitizers on a busy machine


BASE = random.Random(4000).randbytes(SIZE)
_hashes = {}


def cached_md4(data):
    """The MD4 of data, kept by content (the runs share most of their parts and crumbs)."""
    key = (len(data), hash(data))
    if key not in _hashes:
        _hashes[key] = md4(data)
    return _hashes[key]


def lying_hash_set(data, spoil_at):
    """The file hash of the data and a hash-set block with its true part
    hashes and crumb hashes made from the data with the byte at spoil_at
    changed."""
    spoiled = bytearray(data)
    spoiled[spoil_at] ^= 0xFF
    spoiled = bytes(spoiled)
    parts = [cached_md4(data[i:i + PART]) for i in range(0, len(data), PART)]
    crumbs = [cached_md4(spoiled[i:i + CRUMB])[:8] for i in range(0, len(spoiled), CRUMB)]
    block = b"\x01" + b"".join(crumbs)
    if len(parts) == 1:
        return parts[0], block
    return md4(b"".join(parts)), b"\x01" + b"".join(parts) + block


class SingleSourceRefetchTest(TarnwickTestCase):
    def run_once(self, t, run, **peer_options):
        # A file of its own (its last bytes differ), most of it shared with
        # the other runs so that the test hashes little.
        rng = random.Random(4000 + run)
        data = BASE[:-8] + rng.randbytes(8)
        spoil_at = rng.randrange(SIZE)
        file_hash, hash_set = lying_hash_set(data, spoil_at)
        name = "refetch%d.bin" % run
        m = t.mark()
        t.line("dllink trwk://|file|%s|%d|%s|" % (name, SIZE, file_hash.hex().upper()))
        t.expect("Downloading: " + name, start=m)
        started = time.monotonic()
        peer = ServingPeer(t.peer_port, 10 + run % 200, file_hash, name.encode(), lambda a, b: data[a:b],
                           spoil_at=spoil_at, hash_set=hash_set, **peer_options)
        self.addCleanup(peer.close)
        peer.start()
        done = wait_for_file(t.path("incoming", name), data, RUN_WAIT, t)
        took = time.monotonic() - started
        peer.close()
        if FIGURES:
            print("run %d %r: %s in %.1f s, %d bytes asked, %d repeats skipped" %
                  (run, peer_options, "done" if done else "NOT DONE", took, sum(e - s for s, e in peer.requests),
                   peer.skipped))
        self.assertTrue(done, "run %d %r: %s %s" % (run, peer_options, peer.error, t.output[-3000:]))
        self.assertIsNone(peer.error)
        self.assertTrue(peer.spoiled)
        # The part was fetched again after its check failed.
        self.assertGreater(sum(e - s for s, e in peer.requests), SIZE + CRUMB)
        return name

    def test_a_part_fetched_again_from_one_source_finishes_every_time(self):
        t = self.start_console()
        names = []
        kinds = [{}] * RUNS + [{"skip_repeat": True}] * 3 + [{"send_twice": True}] * 3
        for run, options in enumerate(kinds):
            names.append(self.run_once(t, run, **options))
        # Nothing but the right files reached the incoming directory.
        self.assertEqual(sorted(os.listdir(t.path("incoming"))), sorted(names))
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
