""""known.met" across restarts of the real client: a file with a name longer
than a stored name and two files of the same content are recognised at the next
start instead of being hashed again, a damaged record is dropped alone, and a
restart with a couple of thousand known files is done in moments.

A file that is not hashed again keeps its old hash: each test rewrites the
files with other bytes of the same size and time before the restart, so a new
hash in "known.met" would show that the client read them again. "known.met" is
read and written here from its byte form; hashes come from the reference MD4
in tests/common.
"""

import os
import random
import shutil
import struct
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "common"))

from md4ref import md4  # noqa: E402
from tarnwick_harness import TarnwickTestCase  # noqa: E402

DONE = "Done loading shared files."
PART = 9728000
CRUMB = 486400


def share_dat(paths):
    return b"".join(struct.pack("<H", len(p.encode())) + p.encode() for p in paths)


def string_tag(special, text):
    data = text.encode()
    return bytes([2]) + struct.pack("<H", 1) + bytes([special]) + struct.pack("<H", len(data)) + data


def int_tag(special, value):
    return bytes([3]) + struct.pack("<H", 1) + bytes([special]) + struct.pack("<I", value)


def known_record(name, size, file_hash, part_hashes=None, crumb_hashes=None, date=1000000000):
    """One record in the disk form: 0x02, date, hash, tags, the hash-set block."""
    out = bytes([2]) + struct.pack("<I", date) + file_hash
    out += struct.pack("<I", 2) + string_tag(1, name) + int_tag(2, size)
    parts, crumbs = -(-size // PART), -(-size // CRUMB)
    if parts >= 2:
        out += b"\x01" + b"".join(part_hashes) if part_hashes else b"\x00"
    if crumbs >= 2:
        out += b"\x01" + b"".join(crumb_hashes) if crumb_hashes else b"\x00"
    return out


def known_met(records):
    return b"\x0e" + struct.pack("<I", len(records)) + b"".join(records)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def record_count(data):
    return struct.unpack_from("<I", data, 1)[0]


class KnownMetTest(TarnwickTestCase):
    def workdir(self, shared_dirs):
        workdir = tempfile.mkdtemp(prefix="tarnwick-known-")
        self.addCleanup(shutil.rmtree, workdir, True)
        with open(os.path.join(workdir, "share.dat"), "wb") as f:
            f.write(share_dat(shared_dirs))
        return workdir

    def run_once(self, workdir, limit=60):
        """Starts the client, waits until the shared files are loaded and quits;
        returns the seconds to "Done loading shared files." and the client."""
        started = time.monotonic()
        t = self.start(workdir=workdir)
        t.expect(DONE, timeout=limit)
        seconds = time.monotonic() - started
        t.expect("> ")
        self.assertEqual(t.quit(), 0)
        return seconds, t

    @staticmethod
    def rewrite_keeping_size_and_time(path):
        stamp = os.stat(path)
        data = read(path)
        with open(path, "wb") as f:
            f.write(bytes(b ^ 0xFF for b in data))
        os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
        return bytes(b ^ 0xFF for b in data)

    def test_long_name_and_copies_are_not_hashed_again(self):
        shared = tempfile.mkdtemp(prefix="tarnwick-known-shared-")
        self.addCleanup(shutil.rmtree, shared, True)
        workdir = self.workdir([shared])
        rng = random.Random(11)
        files = {
            "l" * 200 + ".txt": rng.randbytes(3000),
            "copy one.bin": None,
            "copy two.bin": None,
            "plain.txt": b"plain\n",
        }
        same = rng.randbytes(CRUMB + 100)
        files["copy one.bin"] = files["copy two.bin"] = same
        for name, data in files.items():
            with open(os.path.join(shared, name), "wb") as f:
                f.write(data)

        self.run_once(workdir)
        first = read(os.path.join(workdir, "known.met"))
        # One record per file: the copies share a hash but keep a record each.
        self.assertEqual(record_count(first), 4)
        for name, data in files.items():
            self.assertIn(md4(data), first, name[:20])
            # A long name is kept cut in its stem, with its extension.
            stored = name.encode() if len(name) <= 128 else name[:124].encode() + name[-4:].encode()
            self.assertIn(stored, first)

        changed = [self.rewrite_keeping_size_and_time(os.path.join(shared, n)) for n in files]
        self.run_once(workdir)
        again = read(os.path.join(workdir, "known.met"))
        self.assertEqual(again, first)
        for data in changed:
            self.assertNotIn(md4(data), again)

    def test_damaged_record_is_dropped_alone(self):
        shared = tempfile.mkdtemp(prefix="tarnwick-known-shared-")
        self.addCleanup(shutil.rmtree, shared, True)
        workdir = self.workdir([shared])
        rng = random.Random(12)
        size = 2 * PART + 5000
        parts = [rng.randbytes(16) for _ in range(3)]
        crumbs = [rng.randbytes(8) for _ in range(-(-size // CRUMB))]
        good = known_record("good.bin", size, md4(b"".join(parts)), parts, crumbs)
        wrong = [parts[0], parts[1], rng.randbytes(16)]
        damaged = [
            known_record("wrong parts.bin", size, md4(b"".join(parts)), wrong, crumbs),
            known_record("missing parts.bin", size, md4(b"".join(parts)), None, crumbs),
        ]
        small = known_record("small.txt", 1000, rng.randbytes(16))
        # The damaged records come first, where they would decide that the list is old.
        with open(os.path.join(workdir, "known.met"), "wb") as f:
            f.write(known_met(damaged + [good, small]))

        _, t = self.run_once(workdir)
        self.assertNotIn("Old known.met", t.output)
        self.assertNotIn("Error loading", t.output)
        saved = read(os.path.join(workdir, "known.met"))
        self.assertEqual(record_count(saved), 2)
        self.assertIn(good, saved)
        self.assertIn(small, saved)
        self.assertNotIn(b"parts.bin", saved)

    def test_restart_with_many_known_files_is_fast(self):
        count = 2000
        shared = tempfile.mkdtemp(prefix="tarnwick-known-shared-")
        self.addCleanup(shutil.rmtree, shared, True)
        workdir = self.workdir([shared])
        for i in range(count):
            with open(os.path.join(shared, "known%04d.txt" % i), "wb") as f:
                f.write(b"known file number %d\n" % i)
        self.run_once(workdir, limit=120)
        first = read(os.path.join(workdir, "known.met"))
        self.assertEqual(record_count(first), count)

        changed = self.rewrite_keeping_size_and_time(os.path.join(shared, "known0007.txt"))
        seconds, _ = self.run_once(workdir)
        again = read(os.path.join(workdir, "known.met"))
        self.assertEqual(again, first)
        self.assertNotIn(md4(changed), again)
        # Matching known files costs no pause per file: moments, not a minute
        # (generous for a loaded machine).
        self.assertLess(seconds, 30)


if __name__ == "__main__":
    unittest.main()
