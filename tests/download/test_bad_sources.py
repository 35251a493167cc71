"""Downloads that finish whatever a hostile or broken source sends. Peers written
here (serving_peer.py, with the hash set of the file and crumb maps) connect to
the real client and serve one file:

- an honest source and a garbage source (right lengths, wrong bytes) together,
  both announcing the file again every half second: the garbage source is
  dropped after a few failed crumb checks, is not taken back on its
  announcements, costs a bounded number of bytes, "Corruption found" comes at
  most once per part and source, and the file ends byte-identical;
- a source that flips one byte once: only the crumb that held it is fetched
  again, and the source stays;
- two downloads started together from one source (one connection): both are
  asked for and finish, over repeated rounds.

Hash-set block (HASHSET_EX_ANSWER after the file hash): for 2+ parts, 1 and the
part hashes; for 2+ crumbs, 1 and the crumb hashes (first 8 bytes of the MD4 of
each crumb). Set SOURCE_FIGURES=1 to print the figures of each case."""

import os
import random
import re
import struct
import sys
import time
import unittest

from part_records import CRUMB, PART, md4
from serving_peer import (ASK_PARTNER, BLOCK, FILE_NAME, FILE_STATUS, HASHSET_EX_ANSWER, HASHSET_EX_REQUEST,
                          HAVE_FILE, PARTNER_REFUSED, REQUEST_FILE_NAME, REQUEST_PARTS, SENDING_PART,
                          SET_REQUESTED_FILE, SLOT_OPEN, SLOT_REQUEST, ServingPeer, wait_for_file)
from tarnwick_harness import HASHING_LINES, TarnwickTestCase

FIGURES = os.environ.get("SOURCE_FIGURES") == "1"
SIZE = int(os.environ.get("SOURCE_FILE_SIZE", 12 * CRUMB + 1000))  # one part, thirteen crumbs
WAIT = 120  # seconds a download may take under the sanitizers on a busy machine
DROPPED = 3  # failed checks that drop a source
MIXED_RUNS = 3  # runs of the garbage source beside the honest one before its cost counts as too high


def hashes(data):
    """The file hash and the hash-set block of the data."""
    parts = [data[i:i + PART] for i in range(0, len(data), PART)] or [b""]
    part_hashes = [md4(p) for p in parts]
    file_hash = part_hashes[0] if len(parts) == 1 else md4(b"".join(part_hashes))
    block = b""
    if len(parts) >= 2:
        block += b"\x01" + b"".join(part_hashes)
    crumbs = [data[i:i + CRUMB] for i in range(0, len(data), CRUMB)]
    if len(crumbs) >= 2:
        block += b"\x01" + b"".join(md4(c)[:8] for c in crumbs)
    return file_hash, block


DATA = random.Random(16).randbytes(SIZE)
FILE_HASH, HASH_SET = hashes(DATA)


def requested_bytes(peer):
    return sum(end - start for start, end in peer.requests)


class MultiFilePeer(ServingPeer):
    """A serving peer with several files on its one connection: it announces
    each, answers name, status, hash-set and slot questions per file and sends
    what is asked of any of them."""

    def __init__(self, port, n, files):
        first = next(iter(files))
        super().__init__(port, n, first, files[first][0], None, hash_set=files[first][2])
        self.files = files  # hash -> (name, data, hash-set block)
        self.asked = {h: 0 for h in files}  # bytes asked per file

    def announce(self):
        for h in self.files:
            self.send(HAVE_FILE, h)

    def answer(self, payload):
        opcode, body = payload[0], payload[1:]
        h = body[:16]
        if h not in self.files:
            return
        name, data, block = self.files[h]
        if opcode == REQUEST_FILE_NAME:
            self.send(FILE_NAME, h + struct.pack("<H", len(name)) + name)
        elif opcode == SET_REQUESTED_FILE:
            self.send(FILE_STATUS, h + b"\0\0\0")
        elif opcode == HASHSET_EX_REQUEST:
            self.send(HASHSET_EX_ANSWER, h + block)
        elif opcode == SLOT_REQUEST:
            self.send(SLOT_OPEN)
        elif opcode == ASK_PARTNER:
            self.send(PARTNER_REFUSED, h)
        elif opcode == REQUEST_PARTS:
            values = struct.unpack_from("<6I", body, 16)
            for start, end in zip(values[:3], values[3:]):
                if end > start and (h, start, end) not in [item[2] for item in self.pending]:
                    self.requests.append((start, end))
                    self.asked[h] += end - start
                    self.pending.append([start, end, (h, start, end)])

    def send_block(self):
        item = self.pending[0]
        h = item[2][0]
        start, end = item[0], min(item[1], item[0] + BLOCK)
        self.send(SENDING_PART, h + struct.pack("<II", start, end) + self.files[h][1][start:end])
        self.sent_bytes += end - start
        item[0] = end
        if item[0] >= item[1]:
            self.pending.pop(0)


class BadSourcesTest(TarnwickTestCase):
    def start_download(self, name, size=SIZE, file_hash=FILE_HASH):
        t = self.start_console()
        m = t.mark()
        t.line("dllink trwk://|file|%s|%d|%s|" % (name, size, file_hash.hex().upper()))
        t.expect("Downloading: %s" % name, start=m)
        return t

    def peer(self, t, n, read, name, **options):
        p = ServingPeer(t.peer_port, n, FILE_HASH, name, read, hash_set=HASH_SET, **options)
        self.addCleanup(p.close)
        p.start()
        return p

    def finish(self, t, name, peers, started):
        done = wait_for_file(t.path("incoming", name), DATA, WAIT, t)
        for p in peers:
            self.assertIsNone(p.error)
        self.assertTrue(done, t.output[-3000:])
        return time.monotonic() - started

    def corruption_lines(self, t, name):
        return len(re.findall(r"Corruption found in %s at" % re.escape(name), t.output))

    def test_a_garbage_source_beside_an_honest_one_is_dropped_and_the_download_ends(self):
        # At most a few checks' worth of garbage: what the source was asked for
        # until it was dropped (a failure shared with the honest source before
        # that one proved itself counts for neither), plus its requests in
        # flight. Ranges the client listed again are counted once. How much of
        # the file it gets before its checks are judged (they wait for a batch
        # or a second) depends on how its data and the honest source's
        # interleave, which the pace of the machine decides: a run above the
        # bound is made again, a few times.
        for _ in range(MIXED_RUNS):
            asked, requests = self.garbage_beside_honest()
            if asked <= (2 * DROPPED + 3) * CRUMB:
                return
            print("the garbage source was asked for %d bytes: run again" % asked, file=sys.stderr)
        self.fail("asked for %d bytes of garbage in each of %d runs, last %r" % (asked, MIXED_RUNS, requests))

    def garbage_beside_honest(self):
        """One download from both; the bytes asked of the garbage source, and its requests."""
        name = "mixed.bin"
        t = self.start_download(name)
        started = time.monotonic()
        noise = random.Random(5).randbytes(SIZE)
        honest = self.peer(t, 7, lambda a, b: DATA[a:b], name.encode(), announce_every=0.5)
        garbage = self.peer(t, 8, lambda a, b: noise[a:b], name.encode(), announce_every=0.5)
        took = self.finish(t, name, (honest,), started)
        drops = re.findall(r"Source \S+ \(127\.0\.0\.1:6008\) dropped from %s" % re.escape(name), t.output)
        lines = self.corruption_lines(t, name)
        if FIGURES:
            print("\nmixed: %.1f s, garbage sent %d bytes (%d asked), honest sent %d, %d corruption lines, %d drops"
                  % (took, garbage.sent_bytes, sum(e - s for s, e in set(garbage.requests)), honest.sent_bytes,
                     lines, len(drops)))
        # Dropped once, and not taken back on its later announcements.
        self.assertLessEqual(len(drops), 1)
        # One line per part and source at most (one part, two sources).
        self.assertLessEqual(lines, 2, "\n".join(l for l in t.output.splitlines() if "Corruption" in l or "dropped" in l))
        self.assertEqual(t.quit(), 0)
        return sum(end - start for start, end in set(garbage.requests)), garbage.requests

    def test_a_source_that_flips_one_byte_once_costs_one_crumb_and_stays(self):
        name = "flipped.bin"
        t = self.start_download(name)
        started = time.monotonic()
        flip = 5 * CRUMB + 777
        p = self.peer(t, 9, lambda a, b: DATA[a:b], name.encode(), spoil_at=flip)
        took = self.finish(t, name, (p,), started)
        # (The peer sends a range again whenever the client lists it again, as
        # the client does while it still waits for the rest of it, so its count
        # of bytes sent says little; the one range put back says what is fetched
        # again.)
        if FIGURES:
            print("\nflipped: %.1f s, %d bytes sent" % (took, p.sent_bytes))
        self.assertTrue(p.spoiled)
        # Only the crumb that held the byte went back, nothing else of the part.
        self.assertEqual(self.corruption_lines(t, name), 1, t.output[-3000:])
        self.assertIn("Corruption found in %s at %d-%d" % (name, 5 * CRUMB, 6 * CRUMB), t.output)
        self.assertNotIn("dropped from", t.output)
        self.assertEqual(t.quit(), 0)

    def test_two_downloads_started_together_from_one_source_both_finish(self):
        # A stall showed about once in 25 starts: each round starts two
        # downloads at once and one peer that has both files.
        rounds = int(os.environ.get("SOURCE_ROUNDS", 6))
        size = 3 * CRUMB + 100
        for r in range(rounds):
            files = {}
            for k in range(2):
                data = random.Random(100 * r + k).randbytes(size)
                file_hash, block = hashes(data)
                files[file_hash] = (b"pair%d_%d.bin" % (r, k), data, block)
            t = self.start_console()
            m = t.mark()
            for h, (name, data, _) in files.items():
                t.line("dllink trwk://|file|%s|%d|%s|" % (name.decode(), size, h.hex().upper()))
            for h, (name, _, _) in files.items():
                t.expect("Downloading: %s" % name.decode(), start=m)
            p = MultiFilePeer(t.peer_port, 20 + r, files)
            self.addCleanup(p.close)
            p.start()
            for h, (name, data, _) in files.items():
                done = wait_for_file(t.path("incoming", name.decode()), data, WAIT, t)
                self.assertIsNone(p.error)
                self.assertTrue(done, "round %d: %s never finished (asked %r)\n%s"
                                % (r, name, p.asked, t.command("vd", drop=HASHING_LINES)))
            self.assertEqual(t.quit(), 0)
            p.close()


if __name__ == "__main__":
    unittest.main()
