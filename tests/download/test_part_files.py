"""Partial files in the temp directory across a run of the real client: a
directory-layout record lying flat (an older layout) is moved with its part
file into a directory of its own and resumed; a single-file record is resumed
from its data file; a damaged record (gaps past the end or reversed, a hole in
their numbering, a negative received count, a name that tries to leave the
temp directory) is resumed with its values made sound; and at shut-down every
record is written again, whole, with its gaps and part stamps."""

import math
import os
import struct
import time
import unittest

from tarnwick_harness import ENTER, HASHING_LINES, WELCOME, TarnwickTestCase

from part_records import (CRUMB, GAP_END, GAP_START, NAME, PART, PART_TRANS, SIZE,  # noqa: F401
                          TEMP_NAME, tag_int, tag_str)


# Gaps with the numbers given, so that a record can have holes in its numbering.
def gap_tags(gaps):
    out = []
    for g, (start, end) in gaps:
        out.append(tag_int(bytes([GAP_START]) + str(g).encode(), start))
        out.append(tag_int(bytes([GAP_END]) + str(g).encode(), end))
    return out


def make_record(version, name, size, tags, file_hash):
    body = [tag_str(bytes([NAME]), name), tag_int(bytes([SIZE]), size)] + tags
    out = bytes([version, 2]) + struct.pack("<I", 0) + file_hash + struct.pack("<I", len(body)) + b"".join(body)
    # No part or crumb hashes.
    if math.ceil(size / PART) >= 2:
        out += b"\x00"
    if math.ceil(size / CRUMB) >= 2:
        out += b"\x00"
    return out


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def parse_record(data):
    """The version byte and the tags of a record, by name; the tags must be of
    the kinds the partial files write."""
    version, marker = data[0], data[1]
    assert marker == 2, marker
    count = struct.unpack_from("<I", data, 22)[0]
    at = 26
    tags = {}
    for _ in range(count):
        kind = data[at]
        length = struct.unpack_from("<H", data, at + 1)[0]
        name = data[at + 3:at + 3 + length]
        at += 3 + length
        if kind == 2:
            n = struct.unpack_from("<H", data, at)[0]
            tags[name] = data[at + 2:at + 2 + n]
            at += 2 + n
        elif kind == 3:
            tags[name] = struct.unpack_from("<I", data, at)[0]
            at += 4
        else:
            raise AssertionError("unexpected tag kind %d" % kind)
    return version, tags


def gaps_of(tags):
    gaps = []
    g = 0
    while bytes([GAP_START]) + str(g).encode() in tags:
        gaps.append((tags[bytes([GAP_START]) + str(g).encode()], tags[bytes([GAP_END]) + str(g).encode()]))
        g += 1
    return sorted(gaps)


class PartFilesTest(TarnwickTestCase):
    def test_records_are_resumed_and_written_again(self):
        d = self.private_dir()
        temp = os.path.join(d, "temp")
        os.makedirs(os.path.join(temp, "flat.bin"))  # taken: the flat record goes to flat.bin1
        os.makedirs(os.path.join(temp, "dmg"))

        # An older layout: a directory record and its part file lying flat.
        put(os.path.join(temp, "7.part.met"),
            make_record(0xE1, b"flat.bin", 1000000,
                        [tag_int(bytes([PART_TRANS]), 500000), tag_str(bytes([TEMP_NAME]), b"")]
                        + gap_tags([(0, (500000, 1000000))]), bytes(range(1, 17))))
        put(os.path.join(temp, "7.1.part"), b"\x01" * 500000)
        # The single-file layout: a numbered data file and its record.
        put(os.path.join(temp, "3.part.met"),
            make_record(0xE0, b"single.bin", 1000,
                        [tag_int(bytes([PART_TRANS]), 100), tag_str(bytes([TEMP_NAME]), b"3.part")]
                        + gap_tags([(0, (100, 1000))]), bytes(range(2, 18))))
        put(os.path.join(temp, "3.part"), b"\x02" * 1000)
        # A damaged directory record.
        put(os.path.join(temp, "dmg", "1.part.met"),
            make_record(0xE1, b"../../escape", 2000,
                        [tag_int(bytes([PART_TRANS]), -16)]
                        + gap_tags([(0, (1500, 99999)), (1, (10, 5)), (3, (0, 10))]), bytes(range(3, 19))))

        t = self.start(workdir=d)
        t.expect(WELCOME)
        t.expect(ENTER)
        t.expect("> ")
        shown = ""
        end = time.monotonic() + 20
        while time.monotonic() < end:
            shown = t.command("vd", drop=HASHING_LINES)
            if all(n in shown for n in ("flat.bin", "single.bin", "escape")) and "Hashing" not in shown:
                break
            t.drain(0.2)
        for n in ("flat.bin", "single.bin", "escape"):
            self.assertIn(n, shown)
        self.assertNotIn("Error loading", shown)
        self.assertEqual(t.quit(), 0)

        # The flat record and its part file moved into a directory of their own.
        self.assertFalse(os.path.exists(os.path.join(temp, "7.part.met")))
        self.assertFalse(os.path.exists(os.path.join(temp, "7.1.part")))
        moved = os.path.join(temp, "flat.bin1")
        self.assertEqual(os.path.getsize(os.path.join(moved, "7.1.part")), 500000)
        with open(os.path.join(moved, "7.part.met"), "rb") as f:
            version, tags = parse_record(f.read())
        self.assertEqual(version, 0xE1)
        self.assertEqual(gaps_of(tags), [(500000, 1000000)])
        self.assertEqual(tags[bytes([PART_TRANS])], 500000)
        self.assertEqual(tags[b"0mod"], int(os.path.getmtime(os.path.join(moved, "7.1.part"))))
        self.assertEqual(tags[bytes([TEMP_NAME])], b"")

        with open(os.path.join(temp, "3.part.met"), "rb") as f:
            version, tags = parse_record(f.read())
        self.assertEqual(version, 0xE0)
        self.assertEqual(tags[bytes([TEMP_NAME])], b"3.part")
        self.assertEqual(gaps_of(tags), [(100, 1000)])
        self.assertEqual(os.path.getsize(os.path.join(temp, "3.part")), 1000)

        with open(os.path.join(temp, "dmg", "1.part.met"), "rb") as f:
            version, tags = parse_record(f.read())
        self.assertEqual(version, 0xE1)
        self.assertEqual(gaps_of(tags), [(0, 10), (1500, 2000)])
        self.assertEqual(tags[bytes([PART_TRANS])], 0)
        self.assertEqual(tags[bytes([NAME])], b"escape")

        # No save left a temporary file behind, and nothing left the work directory.
        for root, _, files in os.walk(temp):
            self.assertEqual([f for f in files if f.endswith(".bak")], [], root)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(d), "escape")))


if __name__ == "__main__":
    unittest.main()
