"""The console command "test" at the real prompt: the built-in self tests run in
their order, end with "go.", and leave a 100-byte "test.file" download with a
random hash in the download pool, which a restart resumes.

The transfer test dials a fixed private address for its retry check. The client
runs in a network namespace of its own when one can be made, and always with a
SOCKS5 proxy setting that points at a closed port on 127.0.0.1, so no attempt
ever leaves the machine."""

import glob
import os
import random
import struct
import subprocess
import time
import unittest

import pref_met
from tarnwick_harness import BIN, ENTER, HASHING_LINES, WELCOME, TarnwickTestCase, free_port

TITLES = [
    " HashTable32 test:",
    " zq_strtok test:",
    " stristr test:",
    " BoolArray test:",
    " LL test:",
    " ListIterator test:",
    " UniqueID test:",
    " TransferTest test:",
    " TransferTest::testFileSource()",
    "\ttest1",
    "\ttest2",
]
SOCKS5 = 2
NAME_TAG, SIZE_TAG = "\x01", "\x02"


def isolation_prefix():
    """["unshare", "-n", "--"] when a private network namespace can be made here."""
    try:
        done = subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return []
    return ["unshare", "-n", "--"] if done.returncode == 0 else []


def write_pref_met(directory):
    """A random identity, the door on a free port, and a SOCKS5 proxy on a port of
    127.0.0.1 where nothing listens."""
    user_hash = bytes(random.randrange(1, 256) for _ in range(16))
    user = [(pref_met.NAME, pref_met.STRING, "selftest"), (pref_met.VERSION, pref_met.INT, 10501)]
    options = [
        ("doorPort", pref_met.INT, free_port()),
        ("pType", pref_met.INT, SOCKS5),
        ("pSName", pref_met.STRING, "127.0.0.1"),
        ("pPort", pref_met.INT, free_port()),
    ]
    with open(os.path.join(directory, "pref.met"), "wb") as f:
        f.write(pref_met.make_pref_met(0, 0, user_hash, user, options))


def read_part_met(path):
    """(file hash, {tag name: value}) of a download record."""
    with open(path, "rb") as f:
        data = f.read()
    if data[0] not in (0xE0, 0xE1) or data[1] != 2:
        raise ValueError("not a download record: %r" % data[:2])
    r = pref_met.Reader(data)
    r.take(6)
    file_hash = r.take(16)
    tags = {name: value for name, _, value in r.record()}
    return file_hash, tags


class SelfTestCommand(TarnwickTestCase):
    def start_client(self, workdir):
        prefix = isolation_prefix()
        if prefix:
            t = self.start(binary=prefix[0], args=prefix[1:] + [BIN], workdir=workdir)
        else:
            t = self.start(workdir=workdir)
        t.expect(WELCOME + "\n" + ENTER + "\n")
        t.expect("> ")
        return t

    def run_tests(self, t):
        started = time.monotonic()
        shown = t.command("test", timeout=60, drop=HASHING_LINES)
        self.assertLess(time.monotonic() - started, 30)
        lines = [line for line in shown.split("\n") if line]
        self.assertEqual(lines[-1], "go.", shown)
        self.assertNotIn("ERRORS ::::--- FIX NOW", shown)
        titles = [line for line in lines if line in TITLES]
        self.assertEqual(titles, TITLES, shown)
        self.assertIn("Downloading: test.file", lines)
        # The test download is started between the transfer test's title and its first check.
        self.assertLess(lines.index(" TransferTest::testFileSource()"), lines.index("Downloading: test.file"))
        self.assertLess(lines.index("Downloading: test.file"), lines.index("\ttest1"))
        return shown

    def records(self, directory, count=None):
        """The download records in the temp folder; with a count, once there are
        that many (the record thread writes them in its own time)."""
        deadline = time.monotonic() + 60
        while True:
            found = sorted(glob.glob(os.path.join(directory, "temp", "**", "*.part.met"), recursive=True))
            if count is None or len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def listed_test_files(self, t):
        shown = t.command("vd", drop=HASHING_LINES)
        return [line for line in shown.split("\n") if line.endswith(") test.file:")]

    def test_self_tests_pass_and_leave_the_test_download(self):
        d = self.private_dir()
        write_pref_met(d)
        t = self.start_client(d)
        self.assertEqual(self.listed_test_files(t), [])

        self.run_tests(t)
        self.assertEqual(self.listed_test_files(t), ["(1) test.file:"])
        records = self.records(d, 1)
        self.assertEqual(len(records), 1)
        first_hash, tags = read_part_met(records[0])
        self.assertEqual(tags[NAME_TAG], "test.file")
        self.assertEqual(tags[SIZE_TAG], 100)

        # Each run adds a download of its own: the hash is new every time.
        self.run_tests(t)
        self.assertEqual(self.listed_test_files(t), ["(1) test.file:", "(2) test.file:"])
        hashes = sorted(read_part_met(path)[0] for path in self.records(d, 2))
        self.assertEqual(len(hashes), 2)
        self.assertIn(first_hash, hashes)
        self.assertNotEqual(hashes[0], hashes[1])
        self.assertEqual(t.quit(), 0)

        # The test downloads are ordinary downloads: a restart resumes both.
        t = self.start_client(d)
        deadline = time.monotonic() + 20
        while len(self.listed_test_files(t)) < 2 and time.monotonic() < deadline:
            t.drain(0.2)
        self.assertEqual(self.listed_test_files(t), ["(1) test.file:", "(2) test.file:"])
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
