"""The transfer side's console commands at the real prompt: shared directories,
the listings, and the door port, temp and incoming directories, which survive a
restart."""

import os
import re
import struct
import time
import unittest

from tarnwick_harness import ENTER, HASHING_LINES, WELCOME, TarnwickTestCase, free_port


def read_share_dat(path):
    """The directories of a "share.dat": u16 length and bytes, one after another."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    out, at = [], 0
    while at + 2 <= len(data):
        length = struct.unpack_from("<H", data, at)[0]
        out.append(data[at + 2:at + 2 + length].decode("utf-8", "replace"))
        at += 2 + length
    return out


class TransferCommandsTest(TarnwickTestCase):
    def start_client(self, workdir, port=None):
        return self.start_console(workdir, port)

    def command(self, t, line):
        return t.command(line, drop=HASHING_LINES)

    def make_tree(self, d):
        share = os.path.join(d, "share")
        for sub in ("sub/s2", "sub/.hidden/deep", ".dot"):
            os.makedirs(os.path.join(share, sub))
        with open(os.path.join(share, "f1.txt"), "w") as f:
            f.write("hello\n")
        with open(os.path.join(share, "sub", ".hidden", "deep", "secret.txt"), "w") as f:
            f.write("no\n")
        # A link back up the tree must not make the walk endless.
        os.symlink("..", os.path.join(share, "sub", "loop"))
        return os.path.realpath(share)

    def test_shared_directories(self):
        d = self.private_dir()
        share = self.make_tree(d)
        t = self.start_client(d, free_port())
        incoming = os.path.join(os.path.realpath(d), "incoming")
        self.assertEqual(self.command(t, "u"), "Invalid Directory number.\n")
        self.assertEqual(self.command(t, "u 0"), "Invalid Directory number.\n")
        self.assertEqual(self.command(t, "a share"), "")
        self.assertEqual(self.command(t, "vs"), "(1) %s\n(2) %s\n" % (incoming, share))

        # The walk below it runs on the hash thread: the list is complete once
        # the deepest folder is in it.
        self.assertEqual(self.command(t, "a+ share"), "directory already added.\n")
        listed = t.wait_for("vs", " %s/sub/s2\n" % share)
        for path in (share, share + "/sub", share + "/sub/s2"):
            self.assertIn(" %s\n" % path, listed)
        self.assertNotIn(".hidden", listed)
        self.assertNotIn(".dot", listed)
        self.assertNotIn("loop", listed)
        self.assertEqual(len(listed.strip().split("\n")), 4)

        shown = t.wait_for("vf", "f1.txt")
        self.assertTrue(shown.startswith("Name\tSize\t"), shown)
        self.assertIn("(1) f1.txt\t6\t", shown)
        self.assertNotIn("secret", shown)
        info = self.command(t, "vf 1")
        self.assertTrue(info.startswith("Meta Information:\nName:\t\tf1.txt\nSize:\t\t6\n"), info)
        self.assertEqual(self.command(t, "vf 9"), "None.\n")

        # A number past the end changes nothing; a good one takes that entry out.
        self.command(t, "u 99")
        self.assertEqual(len(self.command(t, "vs").strip().split("\n")), 4)
        before = self.command(t, "vs")
        second = re.search(r"^\(2\) (.*)$", before, re.M).group(1)
        self.assertEqual(self.command(t, "u 2"), "")
        self.assertNotIn(" %s\n" % second, self.command(t, "vs"))
        self.assertEqual(t.quit(), 0)
        with open(os.path.join(d, "share.dat"), "rb") as f:
            saved = f.read()
        self.assertIn((share + "/sub/s2").encode(), saved)
        self.assertNotIn(b".hidden", saved)

    def test_a_large_tree_is_walked_while_the_console_answers(self):
        d = self.private_dir()
        root = os.path.join(os.path.realpath(d), "tree")
        expected = {root}
        for i in range(40):
            top = os.path.join(root, "d%02d" % i)
            for j in range(40):
                os.makedirs(os.path.join(top, "e%02d" % j))
                expected.add(os.path.join(top, "e%02d" % j))
            expected.add(top)
            # Names starting with '.' are left out at every depth.
            os.makedirs(os.path.join(top, ".hidden", "inside"))
        os.makedirs(os.path.join(root, ".dot", "under"))
        port = free_port()
        t = self.start_client(d, port)
        t.wait_for("vs", "incoming")
        expected.add(os.path.join(os.path.realpath(d), "incoming"))

        self.assertEqual(self.command(t, "a+ tree"), "")
        # The console answers at once; the bound only rules out a hang.
        self.assertEqual(t.command("port", timeout=60, drop=HASHING_LINES), "%d\n" % port)

        # The walk ends by saving the whole list in the background.
        share_dat = os.path.join(d, "share.dat")
        deadline = time.monotonic() + 300
        saved = set()
        while time.monotonic() < deadline:
            saved = set(read_share_dat(share_dat))
            if saved == expected:
                break
            t.drain(0.5)
        self.assertEqual(saved, expected)
        self.assertEqual(t.quit(), 0)
        self.assertEqual(sorted(read_share_dat(share_dat)), sorted(expected))

    def test_listings(self):
        d = self.private_dir()
        t = self.start_client(d, free_port())
        self.assertEqual(self.command(t, "vq"), "Upload Queue (0): \n")
        self.assertRegex(self.command(t, "vp"), r"^\d+ Connections\.\n$")
        uploads = self.command(t, "vu")
        self.assertTrue(uploads.startswith("File Name\t\tWho\t\tSpeed\n"), uploads)
        self.assertRegex(uploads, r"\nTotal: \d+\.\d\d \(\d+\.\d\d\)\n$")
        self.assertEqual(self.command(t, "vd"),
                         "File Name\tStatus\tSize\tTransfered\tSpeed\tAvailable\tPriority\nTotal: 0.00 (5.00)\n")
        self.assertRegex(self.command(t, "space"),
                         r"^Space free on temp partion:     \d+\.\d\dMB\nSpace free on incoming partion: \d+\.\d\dMB\n$")
        self.assertEqual(self.command(t, "master"), "Master mode on.\n")
        self.assertRegex(self.command(t, "vp"), r"^\d+ Connections\.\n(.*\n)*Total: \d+\.\d \d+\.\d\n$")
        self.assertRegex(self.command(t, "vu"), r"\(1\) \t\?\?\?\?\t0\.0 \(-30000\)\n")
        self.assertEqual(t.quit(), 0)

    def test_transfer_options_survive_a_restart(self):
        d = self.private_dir()
        port = free_port()
        t = self.start_client(d, port)
        real = os.path.realpath(d)
        self.assertEqual(self.command(t, "port"), "%d\n" % port)
        self.assertEqual(self.command(t, "port 0"), "%d\n" % port)
        self.assertEqual(self.command(t, "temp"), "%s/temp\n" % real)
        self.assertEqual(self.command(t, "in"), "%s/incoming\n" % real)
        new_temp = os.path.join(d, "my temp")
        new_in = os.path.join(d, "in coming")
        self.assertEqual(self.command(t, "temp " + new_temp), "Temp directory is now: %s\n" % new_temp)
        self.assertEqual(self.command(t, "temp " + new_temp), "")
        self.assertEqual(self.command(t, "in " + new_in), "Incoming directory is now: %s\n" % new_in)
        self.assertTrue(os.path.isdir(new_temp))
        self.assertTrue(os.path.isdir(new_in))
        self.assertEqual(self.command(t, "save -x"), "do not save corrupted\n")
        self.assertEqual(t.quit(), 0)

        # No port argument this time: the port comes from "pref.met".
        t = self.start(workdir=d)
        t.expect(WELCOME + "\n" + ENTER + "\n")
        t.expect("> ")
        self.assertEqual(self.command(t, "port"), "%d\n" % port)
        self.assertEqual(self.command(t, "temp"), new_temp + "\n")
        self.assertEqual(self.command(t, "in"), new_in + "\n")
        self.assertIn("SaveCorrupted:\t\t0\n", self.command(t, "vo"))
        self.assertEqual(self.command(t, "save"), "save corrupted\n")
        self.assertIn("SaveCorrupted:\t\t1\n", self.command(t, "vo"))
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
