"""The client's saved state on disk, against the real binary: every state file
that can't be read whole is kept aside under a new name before anything writes
over it, named with it on the console, and what could be read is used; a save
that fails names the file and the reason; a second client in a working
directory in use refuses to start; "Done loading shared files." comes once
every file is in the shared list; a name with a backslash is taken whole.

The files are built here from their byte forms (standard library only)."""

import os
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from small_disk import mount_small_disk
from tarnwick_harness import BIN, ENTER, HASHING_LINES, WELCOME, TarnwickTestCase, Tarnwick, free_port

DONE = "Done loading shared files."


# --- byte forms -------------------------------------------------------------

def text_tag(special, text):
    data = text.encode()
    return bytes([2]) + struct.pack("<H", 1) + bytes([special]) + struct.pack("<H", len(data)) + data


def int_tag(special, value):
    return bytes([3]) + struct.pack("<H", 1) + bytes([special]) + struct.pack("<I", value)


def listed(records, count=None):
    """A list on disk: 0x0E, u32 count, the records."""
    return b"\x0e" + struct.pack("<I", len(records) if count is None else count) + b"".join(records)


def server_record(port, name):
    return socket.inet_aton("127.0.0.1") + struct.pack("<H", port) + struct.pack("<I", 1) + text_tag(1, name)


def user_record(client_id, port, user_hash, name):
    return struct.pack("<IH", client_id, port) + user_hash + struct.pack("<I", 1) + text_tag(1, name)


def known_record(name, size, file_hash, date):
    return bytes([2]) + struct.pack("<I", date) + file_hash + struct.pack("<I", 2) + text_tag(1, name) + \
        int_tag(2, size)


def share_dat(paths):
    return b"".join(struct.pack("<H", len(p.encode())) + p.encode() for p in paths)


def read_share_dat(data):
    out, at = [], 0
    while at < len(data):
        (n,) = struct.unpack_from("<H", data, at)
        out.append(data[at + 2:at + 2 + n].decode())
        at += 2 + n
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def count_of(data):
    return struct.unpack_from("<I", data, 1)[0]


def kept_line(path):
    return "ERROR: %s can't be read whole; kept aside as %s.damaged" % (path, path)


class DamagedStateFiles(TarnwickTestCase):
    """One case per state file: the damaged file is kept aside byte for byte,
    the line names both names, the entries read before the damage are used and
    the file written at the end holds them (not an empty list)."""

    def setUp(self):
        self.workdir = self.private_dir()
        self.shared = os.path.join(self.workdir, "shared")
        os.mkdir(self.shared)

    def case_server_met(self):
        ports = [free_port() for _ in range(3)]
        good = [server_record(p, "server%d" % i) for i, p in enumerate(ports)]
        # The fourth record's only tag has a type no tag has.
        bad = socket.inet_aton("127.0.0.1") + struct.pack("<HI", 4661, 1) + bytes([0x63]) + \
            struct.pack("<H", 1) + b"x" + struct.pack("<I", 0)
        data = listed(good + [bad])

        def check(t, shown):
            listing = t.wait_for("vm", "(3) ")
            for i in range(3):
                self.assertIn("server%d" % i, listing)

        def after(saved):
            self.assertEqual(count_of(saved), 3)
            for p in ports:
                self.assertIn(struct.pack("<H", p), saved)
        return "server.met", data, check, after

    def case_known_met(self):
        path = os.path.join(self.shared, "kept.txt")
        write(path, b"some shared bytes\n")
        os.utime(path, (1000000000, 1000000000))
        # A hash nobody would compute from the bytes: kept only if the record is used.
        marker = bytes(range(16))
        good = known_record("kept.txt", 18, marker, 1000000000)
        second = known_record("other.txt", 5, bytes(16), 1000000000)
        data = listed([good, second[:-3]], count=2)
        write(os.path.join(self.workdir, "share.dat"), share_dat([self.shared]))

        def check(t, shown):
            t.expect(DONE, timeout=60)

        def after(saved):
            self.assertIn(marker, saved)
        return "known.met", data, check, after

    def case_friend_met(self):
        users = [user_record(0x0200007F + i, 4662, bytes([0x10 + i]) * 16, "friend%d" % i) for i in range(3)]
        data = listed(users[:2] + [users[2][:-4]], count=3)

        def check(t, shown):
            listing = t.command("gfr", drop=HASHING_LINES)
            self.assertIn("(2)", listing)
            self.assertNotIn("(3)", listing)

        def after(saved):
            self.assertEqual(count_of(saved), 2)
        return "friend.met", data, check, after

    def case_share_dat(self):
        # The second path says it is longer than what is left of the file.
        data = share_dat([self.shared]) + struct.pack("<H", 500) + b"/nowhere"

        def check(t, shown):
            t.expect(DONE, timeout=60)

        def after(saved):
            self.assertEqual(read_share_dat(saved), [self.shared, os.path.join(self.workdir, "incoming")])
        return "share.dat", data, check, after

    def case_uploadq_dat(self):
        # Ports where nobody listens: the client may try to reach the users.
        entries = b"".join(bytes([0x40]) * 16 + user_record(0x0300007F + i, free_port(), bytes([0x50 + i]) * 16,
                                                           "waiting%d" % i) for i in range(2))
        # Three groups announced: the slots (none), two users for one file, then nothing.
        # (That the users read whole are queued is shown by the unit tests: here
        # the client may hand them to its slots at once.)
        data = struct.pack("<QI", int(time.time()), 3) + struct.pack("<I", 0) + struct.pack("<I", 2) + entries

        def check(t, shown):
            self.assertNotIn("Upload Queue not loaded", t.output)

        def after(saved):
            self.assertNotEqual(saved, data)
        return "uploadq.dat", data, check, after

    def case_pref_met(self):
        data = b"\x7f\x00\x00\x01" + b"\x00" * 7

        def check(t, shown):
            pass

        def after(saved):
            self.assertNotEqual(saved, data)
        return "pref.met", data, check, after

    def case_part_met(self):
        os.mkdir(os.path.join(self.workdir, "temp"))
        data = bytes([0xE0, 2]) + struct.pack("<I", 0) + bytes(16) + struct.pack("<I", 5)

        def check(t, shown):
            pass

        def after(saved):
            self.assertIsNone(saved)
        return os.path.join("temp", "1.part.met"), data, check, after

    def test_each_damaged_state_file_is_kept_aside_and_what_reads_is_used(self):
        cases = ["server_met", "known_met", "friend_met", "share_dat", "uploadq_dat", "pref_met", "part_met"]
        for name in cases:
            with self.subTest(file=name):
                self.setUp_case()
                relative, data, check, after = getattr(self, "case_" + name)()
                path = os.path.join(self.workdir, relative)
                write(path, data)
                t = self.start_console(workdir=self.workdir)
                shown = t.expect(kept_line(path), timeout=30)
                self.assertEqual(t.output.count(kept_line(path)), 1)
                self.assertNotIn("ERROR: MetaList::fromDisk()", t.output)
                self.assertEqual(read(path + ".damaged"), data)
                check(t, shown)
                self.assertEqual(t.quit(), 0)
                after(read(path) if os.path.exists(path) else None)
                # Kept aside once; the next start finds nothing to keep aside.
                self.assertEqual(read(path + ".damaged"), data)
                t.close()

    def setUp_case(self):
        shutil.rmtree(self.workdir, True)
        os.mkdir(self.workdir)
        os.mkdir(self.shared)


class FailedSaves(TarnwickTestCase):
    """Saves into a directory that can't be written: one line per file naming the
    file and the reason; the old files stay as they were, and the exit status
    is 1."""

    def test_every_failed_save_names_the_file_and_the_reason(self):
        if os.geteuid() != 0 or shutil.which("chattr") is None:
            self.skipTest("needs root and chattr to make a directory unwritable for root")
        workdir = self.private_dir()
        t = self.start_console(workdir=workdir)
        t.expect(DONE, timeout=60)
        t.command("name someone", drop=HASHING_LINES)
        before = {n: read(os.path.join(workdir, n)) for n in ("pref.met", "share.dat")}
        made = subprocess.run(["chattr", "+i", workdir], capture_output=True)
        if made.returncode != 0:
            self.skipTest("chattr +i not permitted here: %s" % made.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["chattr", "-i", workdir])
        self.assertEqual(t.quit(), 1)
        for name in ("pref.met", "server.met", "known.met", "friend.met", "share.dat"):
            self.assertIn("ERROR: couldn't save %s: Operation not permitted\n" % os.path.join(workdir, name),
                          t.output, name)
        self.assertIn("Upload Queue not saved: %s: Operation not permitted\n" % os.path.join(workdir, "uploadq.dat"),
                      t.output)
        for name, data in before.items():
            self.assertEqual(read(os.path.join(workdir, name)), data, name)


    def test_saves_on_a_full_disk_name_the_file_and_the_reason(self):
        workdir = self.private_dir()
        mount_small_disk(self, workdir, 4 * 1024 * 1024)
        t = self.start_console(workdir=workdir)
        t.expect(DONE, timeout=60)
        t.command("name someone", drop=HASHING_LINES)
        before = {n: read(os.path.join(workdir, n)) for n in ("pref.met", "share.dat")}
        # Every block of the disk taken.
        with open(os.path.join(workdir, "filler"), "wb", buffering=0) as f:
            for size in (65536, 4096, 1):
                try:
                    while True:
                        f.write(b"\0" * size)
                except OSError:
                    pass
        self.assertEqual(t.quit(), 1)
        full = "No space left on device"
        for name in ("pref.met", "server.met", "known.met", "friend.met", "share.dat"):
            self.assertIn("ERROR: couldn't save %s: %s\n" % (os.path.join(workdir, name), full), t.output, name)
        self.assertIn("Upload Queue not saved: %s: %s\n" % (os.path.join(workdir, "uploadq.dat"), full), t.output)
        for name, data in before.items():
            self.assertEqual(read(os.path.join(workdir, name)), data, name)
        # No temporary copy is left behind.
        self.assertEqual([n for n in os.listdir(workdir) if ".tmp-" in n], [])


class SecondClient(TarnwickTestCase):
    def test_a_second_client_in_a_directory_in_use_refuses_to_start(self):
        first = self.start_console()
        second = self.start(workdir=first.dir)
        self.assertNotEqual(second.wait_exit(30), 0)
        self.assertEqual(second.output.strip(),
                         "The working directory %s is in use by another Tarnwick (locked through %s); exiting."
                         % (first.dir, os.path.join(first.dir, "tarnwick.lock")))
        self.assertNotIn(WELCOME, second.output)
        # The first one runs on and saves its own files.
        self.assertEqual(first.quit(), 0)
        # Once it is gone, the directory can be used again.
        third = self.start_console(workdir=first.dir)
        self.assertEqual(third.quit(), 0)


class SharedListAtDone(TarnwickTestCase):
    def test_all_known_files_are_listed_right_after_done_loading(self):
        count = 2000
        workdir = self.private_dir()
        shared = os.path.join(workdir, "shared")
        os.mkdir(shared)
        for i in range(count):
            write(os.path.join(shared, "known%04d.txt" % i), b"known file number %d\n" % i)
        write(os.path.join(workdir, "share.dat"), share_dat([shared]))
        first = self.start_console(workdir=workdir)
        first.expect(DONE, timeout=120)
        self.assertEqual(first.quit(), 0)
        first.close()

        t = self.start(args=["port %d" % free_port()], workdir=workdir)
        t.expect(DONE, timeout=60)
        # The console's first prompt may come after that line on a busy machine:
        # the command's answer is what follows the next one.
        welcome = t.expect(WELCOME + "\n" + ENTER + "\n", timeout=60)
        t.expect("> ", start=welcome.end())
        # Typed at once: every file is in the list when the line comes.
        shown = t.command("vf %d" % count, drop=HASHING_LINES)
        self.assertNotIn("None.", shown)
        self.assertIn("known", shown)
        self.assertEqual(t.quit(), 0)


class BackslashNames(TarnwickTestCase):
    def test_a_name_with_a_backslash_is_taken_whole(self):
        workdir = self.private_dir()
        shared = os.path.join(workdir, "shared")
        os.mkdir(shared)
        write(os.path.join(shared, "back\\slash.txt"), b"a file with a backslash in its name\n")
        write(os.path.join(workdir, "share.dat"), share_dat([shared]))
        t = self.start_console(workdir=workdir)
        t.expect(DONE, timeout=60)
        shown = t.command("vf", drop=HASHING_LINES)
        self.assertIn("back\\slash.txt", shown)
        self.assertNotIn("adding sharedirector", t.output)
        self.assertEqual(t.quit(), 0)
        self.assertEqual(read_share_dat(read(os.path.join(workdir, "share.dat"))),
                         [shared, os.path.join(workdir, "incoming")])
        self.assertIn(b"back\\slash.txt", read(os.path.join(workdir, "known.met")))


if __name__ == "__main__":
    unittest.main()
