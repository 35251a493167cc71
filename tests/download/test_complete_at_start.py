"""Downloads whose data is all in the temp directory when the client starts (left
by a crash during completion, a failed move or a failed join) finish at once:
in the directory layout and in the single-file layout, both in the same run so
that the rerank of one comes between the check and the finish of the other,
with records that still count more received bytes than the file holds. And the
records that can't be used: a record of size 0 is listed and cancelled for
good, and a damaged record is named in one line while its data stays."""

import os
import random
import re
import time
import unittest

from part_records import PART, Hashes, put, seed_directory_layout, seed_single_layout, tag_int, tag_str
from tarnwick_harness import ENTER, HASHING_LINES, WELCOME, TarnwickTestCase

FIRST = random.Random(12).randbytes(PART)
FIRST_HASH = Hashes(FIRST).parts[0]


def two_parts(seed, tail):
    """A file of two parts sharing the first part (hashed once) with the others."""
    data = FIRST + random.Random(seed).randbytes(tail)
    return data, Hashes(data, {(0, PART): FIRST_HASH})


class CompleteAtStartTest(TarnwickTestCase):
    def start_client(self, workdir):
        t = self.start(workdir=workdir)
        t.expect(WELCOME)
        t.expect(ENTER)
        t.expect("> ")
        return t

    def wait_incoming(self, t, files, seconds=30):
        incoming = t.path("incoming")
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            present = set(os.listdir(incoming)) if os.path.isdir(incoming) else set()
            if all(n in present and os.path.getsize(os.path.join(incoming, n)) == len(d) for n, d in files.items()):
                break
            t.drain(0.2)
        for name, data in files.items():
            with open(os.path.join(incoming, name), "rb") as f:
                self.assertTrue(f.read() == data, name)

    def test_complete_data_finishes_in_both_layouts(self):
        d = self.private_dir()
        temp = os.path.join(d, "temp")
        joined, joined_hashes = two_parts(1, 50000)
        single, single_hashes = two_parts(2, 70000)
        small = random.Random(3).randbytes(1500000)
        # Received counts as the field saw them: more than the file (blocks that
        # came twice or failed), and less.
        seed_directory_layout(temp, "joined.bin", joined, joined_hashes, transferred=27000000)
        seed_single_layout(temp, 4, "single.bin", single, single_hashes, transferred=1000)
        seed_directory_layout(temp, "small.bin", small, Hashes(small), transferred=1500001)

        t = self.start_client(d)
        started = time.monotonic()
        files = {"joined.bin": joined, "single.bin": single, "small.bin": small}
        self.wait_incoming(t, files)
        self.assertLess(time.monotonic() - started, 30)
        self.assertNotIn("Looking...", t.command("vd", drop=HASHING_LINES))
        # Nothing of them is left in the temp directory.
        self.assertEqual(sorted(os.listdir(temp)), [])
        self.assertEqual(t.quit(), 0)

    def test_size_zero_record_is_cancelled_for_good_and_damaged_record_named(self):
        d = self.private_dir()
        temp = os.path.join(d, "temp")
        zero = os.path.join(temp, "zero.bin")
        os.makedirs(zero)
        put(os.path.join(zero, "1.part.met"),
            bytes([0xE1, 2]) + b"\0" * 4 + bytes(range(40, 56)) + (2).to_bytes(4, "little")
            + tag_str(bytes([1]), b"zero.bin") + tag_int(bytes([2]), 0))
        put(os.path.join(zero, "1.1.part"), b"\x05" * 1000)
        # A tag of an unknown type (9) in the middle of a record.
        damaged = os.path.join(temp, "damaged.bin")
        os.makedirs(damaged)
        record = os.path.join(damaged, "1.part.met")
        put(record, bytes([0xE1, 2]) + b"\0" * 4 + bytes(range(60, 76)) + (2).to_bytes(4, "little")
            + tag_str(bytes([1]), b"damaged.bin") + bytes([9, 1, 0, 2]) + b"\0" * 8)
        put(os.path.join(damaged, "1.1.part"), b"\x06" * 2000)

        t = self.start_client(d)
        shown = t.wait_for("vd", "Error loading.")
        self.assertIn("(1) zero.bin:", shown)
        self.assertNotIn(") damaged.bin:", shown)
        # One line names the record and the name it is kept aside under.
        line = re.search(r"ERROR: (\S+) can't be read whole; kept aside as (\S+); damaged download record[^\n]*\n",
                         t.output)
        self.assertIsNotNone(line, t.output)
        self.assertEqual(line.group(1), record)
        self.assertEqual(line.group(2), record + ".damaged")
        self.assertIn("error in tag from bytes", line.group(0))
        self.assertNotIn("ERROR: Meta::fromDisk()\n", t.output)

        t.command("m 1 c", drop=HASHING_LINES)
        end = time.monotonic() + 15
        while os.path.exists(zero) and time.monotonic() < end:
            t.drain(0.2)
        self.assertFalse(os.path.exists(zero))
        self.assertEqual(t.quit(), 0)

        t = self.start_client(d)
        t.drain(2)
        shown = t.command("vd", drop=HASHING_LINES)
        self.assertNotIn("zero.bin", shown)
        self.assertNotIn("Error loading.", shown)
        self.assertFalse(os.path.exists(zero))
        # The damaged record (kept aside) and its data are left for the user.
        self.assertTrue(os.path.exists(record + ".damaged"))
        self.assertEqual(os.path.getsize(os.path.join(damaged, "1.1.part")), 2000)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
