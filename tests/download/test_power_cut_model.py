"""The power-cut model of power_cut.py finds what it must: small records of
file operations written here, the end of a download of two parts done right,
and each rule broken once (a move of bytes not on disk, a record that claims
bytes not on disk, a record gone before the file's new name is sure, a part
file deleted by the join before the joined file is on disk, a temporary copy
left in incoming), against none broken by the right order."""

import os
import tempfile
import unittest

from part_records import PART, gap_tags, record
from power_cut import DownloadEnd, check

SIZE = PART + 1000
ROOT = "/w"
TEMP, INCOMING, FOLDER = ROOT + "/temp", ROOT + "/incoming", ROOT + "/temp/x.bin"
RECORD = FOLDER + "/1.part.met"


class Trace:
    """Builds a record of operations as the tracer writes it."""

    def __init__(self, path):
        self.path, self.lines, self.next_ino = path, [], 100

    def add(self, *fields):
        self.lines.append(" ".join(str(f) for f in fields))

    def new(self, path):
        self.next_ino += 1
        ino = "1:%d" % self.next_ino
        self.add("open", 3, ino, 1, 0, 0, 0, path)
        return ino

    def sync_dir(self, path):
        self.add("fsync", "1:9", 1, path)

    def save_record(self, gaps):
        ino = self.new(RECORD + ".tmp-1")
        self.add("write", ino, 0, 200)
        self.add("fsync", ino, 0, RECORD + ".tmp-1")
        data = record(0xE1, b"x.bin", SIZE, bytes(16), [bytes(16), bytes(16)], gap_tags(gaps))
        with open("%s.%d" % (self.path, len(self.lines) + 1), "wb") as f:
            f.write(data)
        self.add("rename", ino, RECORD + ".tmp-1", RECORD)
        self.sync_dir(FOLDER)

    def write_all(self):
        with open(self.path, "w") as f:
            for n, line in enumerate(self.lines, 1):
                f.write("%d %s\n" % (n, line))


def download(t, sync_data=True, sync_join=True, sync_incoming=True, copy_left=False):
    """A download of two parts to its end; each flag off breaks one rule."""
    t.add("mkdir", FOLDER)
    t.sync_dir(TEMP)
    first, second = t.new(FOLDER + "/1.1.part"), t.new(FOLDER + "/1.2.part")
    t.add("write", first, 0, PART)
    t.add("write", second, 0, 1000)
    if sync_data:
        t.add("fsync", first, 0, FOLDER + "/1.1.part")
        t.add("fsync", second, 0, FOLDER + "/1.2.part")
        t.sync_dir(FOLDER)
    t.save_record([])
    # The join.
    t.add("copy", first, PART, 1000)
    if sync_join:
        t.add("fsync", first, 0, FOLDER + "/1.1.part")
    t.add("unlink", second, FOLDER + "/1.2.part")
    if not sync_join:
        t.sync_dir(FOLDER)
        t.add("fsync", first, 0, FOLDER + "/1.1.part")
    if copy_left:
        t.new(INCOMING + "/x.bin")
    t.add("rename", first, FOLDER + "/1.1.part", INCOMING + "/x.bin" if not copy_left else INCOMING + "/2_x.bin")
    if sync_incoming:
        t.sync_dir(INCOMING)
    t.add("unlink", "1:50", RECORD)
    t.add("rmdir", FOLDER)
    t.sync_dir(TEMP)


class PowerCutModelTest(unittest.TestCase):
    def judge(self, **flags):
        with tempfile.TemporaryDirectory() as d:
            t = Trace(os.path.join(d, "trace"))
            download(t, **flags)
            t.write_all()
            problems, cuts = check(t.path, [ROOT], DownloadEnd("x.bin", SIZE, TEMP, INCOMING))
            self.assertEqual(cuts, len(t.lines))
            return " | ".join(problems)

    def test_the_right_order_breaks_no_rule(self):
        self.assertEqual(self.judge(), "")

    def test_each_rule_broken_is_found(self):
        cases = [
            # The parts not synced before the record that claims them.
            ({"sync_data": False}, "claims bytes 0-9728000"),
            ({"sync_join": False}, "claims bytes 9728000-9729000"),
            ({"sync_incoming": False}, "neither the file in incoming nor its record"),
            ({"copy_left": True}, "may leave x.bin in incoming not whole"),
        ]
        for flags, found in cases:
            self.assertIn(found, self.judge(**flags), flags)


if __name__ == "__main__":
    unittest.main()
