"""Shared directories with the real client: the files of a shared directory are
hashed, recorded in "known.met" and the directory list in "share.dat", both
survive a restart (unchanged files are not hashed again), a file that can't be
hashed fails alone, and the peer door listens on the configured port or says
why it can't.

"known.met", "share.dat" and "pref.met" are checked with readers written here
from their byte forms; file hashes come from the reference MD4 in tests/common.
"""

import os
import random
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "core"))

from md4ref import md4  # noqa: E402
from tarnwick_harness import TarnwickTestCase, free_port  # noqa: E402
from test_pref_met import INT, NAME, PORT, STRING, VERSION, make_pref_met, parse_pref_met  # noqa: E402

DONE = "Done loading shared files."
LOADING = "Loading shared files..."


def share_dat(paths):
    out = b""
    for p in paths:
        b = p.encode()
        out += struct.pack("<H", len(b)) + b
    return out


def read_share_dat(data):
    paths, pos = [], 0
    while pos < len(data):
        (n,) = struct.unpack_from("<H", data, pos)
        paths.append(data[pos + 2:pos + 2 + n].decode())
        pos += 2 + n
    return paths


def pref_met(door_port):
    user = [(NAME, STRING, "sharer"), (PORT, INT, door_port), (VERSION, INT, 60)]
    return make_pref_met(0, door_port, bytes(range(16)), user, [("doorPort", INT, door_port)])


class SharingTest(TarnwickTestCase):
    def make_workdir(self, door_port, shared_dirs):
        workdir = tempfile.mkdtemp(prefix="tarnwick-share-")
        self.addCleanup(shutil.rmtree, workdir, True)
        with open(os.path.join(workdir, "pref.met"), "wb") as f:
            f.write(pref_met(door_port))
        with open(os.path.join(workdir, "share.dat"), "wb") as f:
            f.write(share_dat([d if os.path.isabs(d) else os.path.join(workdir, d) for d in shared_dirs]))
        return workdir

    def run_until_shared(self, workdir):
        t = self.start(workdir=workdir)
        t.expect(DONE, timeout=60)
        # An empty line goes through the core's message queue behind the shared
        # files the hash thread posted; its prompt says they were all taken.
        t.expect("> ")
        m = t.mark()
        t.line("")
        t.expect("> ", start=m)
        return t

    def test_shared_directory_is_hashed_and_survives_restart(self):
        port = free_port()
        workdir = self.make_workdir(port, ["shared", "missing"])
        shared = os.path.join(workdir, "shared")
        os.makedirs(os.path.join(shared, "sub"))
        rng = random.Random(1234)
        song = rng.randbytes(600000)  # one part, two crumbs
        note = b"a short note\n"
        with open(os.path.join(shared, "song.bin"), "wb") as f:
            f.write(song)
        with open(os.path.join(shared, "note.txt"), "wb") as f:
            f.write(note)
        with open(os.path.join(shared, "sub", "inner.txt"), "wb") as f:
            f.write(b"not shared: below the shared directory")
        # Exactly 2^32 bytes, sparse: refused on its own, the rest still shared.
        with open(os.path.join(shared, "huge.bin"), "wb") as f:
            f.truncate(1 << 32)

        t = self.run_until_shared(workdir)
        self.assertIn("ERROR: Couldn't hash huge.bin", t.output)
        self.assertIn(LOADING, t.output)
        missing = os.path.join(workdir, "missing")
        self.assertIn("Couldn't hash: %s (No such file or directory): not there now; it stays shared, and its files"
                      " are shared once it is back" % missing, t.output)
        self.assertEqual(t.quit(), 0)

        known = t.read_file("known.met")
        self.assertEqual(known[0], 0x0E)
        self.assertEqual(struct.unpack_from("<I", known, 1)[0], 2)
        for name, content in (("song.bin", song), ("note.txt", note)):
            self.assertIn(md4(content), known, name)
            self.assertIn(name.encode(), known)
        self.assertNotIn(b"inner.txt", known)
        self.assertNotIn(b"huge.bin", known)
        self.assertFalse(os.path.exists(t.path("known.met.bak")))

        # The missing directory stays shared (a disk not mounted at this start);
        # the incoming directory is always shared.
        incoming = os.path.join(workdir, "incoming")
        self.assertEqual(read_share_dat(t.read_file("share.dat")), [shared, missing, incoming])
        self.assertTrue(os.path.isdir(incoming))
        self.assertTrue(os.path.isdir(os.path.join(workdir, "temp")))

        options = {name: (kind, value) for name, kind, value in parse_pref_met(t.read_file("pref.met"))[4]}
        self.assertEqual(options["doorPort"], (INT, port))
        self.assertEqual(options["incoming"], (STRING, incoming))
        self.assertEqual(options["temp"], (STRING, os.path.join(workdir, "temp")))
        self.assertEqual(options["resHD"], (INT, 102400))
        self.assertEqual(options["saveCor"], (INT, 1))

        # Same name, size and date: the known record is reused, not hashed again,
        # so the old hash stays although the bytes changed.
        path = os.path.join(shared, "note.txt")
        stamp = os.stat(path)
        changed = b"A SHORT NOTE\n"
        with open(path, "wb") as f:
            f.write(changed)
        os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
        # The missing directory is back: its file is shared at this start.
        late = b"back again\n"
        os.mkdir(missing)
        with open(os.path.join(missing, "late.txt"), "wb") as f:
            f.write(late)
        t2 = self.run_until_shared(workdir)
        self.assertNotIn("Couldn't hash:", t2.output)
        self.assertEqual(t2.quit(), 0)
        again = t2.read_file("known.met")
        self.assertEqual(struct.unpack_from("<I", again, 1)[0], 3)
        self.assertIn(md4(note), again)
        self.assertIn(md4(late), again)
        self.assertNotIn(md4(changed), again)
        self.assertEqual(read_share_dat(t2.read_file("share.dat")), [shared, missing, incoming])

    def test_quitting_abandons_a_large_file_being_hashed(self):
        workdir = self.make_workdir(free_port(), ["shared"])
        shared = os.path.join(workdir, "shared")
        os.makedirs(shared)
        # The largest size that is hashed at all: seconds of reading, even sparse.
        with open(os.path.join(shared, "large.bin"), "wb") as f:
            f.truncate((1 << 32) - 1)
        t = self.start(workdir=workdir)
        t.expect(LOADING)
        t.expect("> ")
        time.sleep(0.3)  # into the reading (pacing only)
        started = time.monotonic()
        self.assertEqual(t.quit(timeout=60), 0)
        # The hash was abandoned, not finished: no end of loading, nothing known.
        # The time only rules out a hang (generous for a loaded machine).
        self.assertLess(time.monotonic() - started, 30)
        self.assertNotIn(DONE, t.output)
        known = t.read_file("known.met")
        self.assertEqual(struct.unpack_from("<I", known, 1)[0], 0)

    def test_door_listens_on_the_configured_port(self):
        port = free_port()
        workdir = self.make_workdir(port, [])
        t = self.run_until_shared(workdir)
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            pass
        self.assertNotIn("can't listen", t.output)
        self.assertEqual(t.quit(), 0)

    def test_port_change_moves_the_door_at_once(self):
        port, moved = free_port(), free_port()
        workdir = self.make_workdir(port, [])
        t = self.run_until_shared(workdir)
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
        t.line("port %d" % moved)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", moved), timeout=10).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        # The old door is closed once the socket pool lets it go.
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            except OSError:
                break
            self.assertLess(time.monotonic(), deadline, "old door still open")
            time.sleep(0.1)
        self.assertEqual(t.quit(), 0)
        options = {name: (kind, value) for name, kind, value in parse_pref_met(t.read_file("pref.met"))[4]}
        self.assertEqual(options["doorPort"], (INT, moved))

    def test_port_in_use_is_reported_and_the_client_runs_on(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("0.0.0.0", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            workdir = self.make_workdir(port, [])
            t = self.start(workdir=workdir)
            t.expect("ERROR: can't listen on port %d.\n" % port)
            t.expect("Port is probably in use.\nChange port by typing: 'port ####' at the prompt.")
            t.expect(DONE)
            self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
