"""The file that reaches the incoming directory is the file whose hash was
checked, whatever happens to the download's bytes in the temp directory. A
peer written here (serving_peer.py) serves a file of two parts and holds back
its last bytes until the test has changed one byte of data already received,
as a disk fault or another program writing in the temp directory would, at
several moments (the download stops there for want of data: a first peer
has only some crumbs, or holds back its last block):

- "crumb": in a crumb that was checked, while more of its part comes and is
  checked, the part still incomplete;
- "part": in a part that was checked whole, before the end;
- "end": as the last block is sent, while the download is being finished.

Each moment is tried with a directory of parts and with one data file (`cps
x`), with the modification time put back after the change or not. Every run
must end byte-identical in the incoming directory, with nothing else there;
a change found at the end (moment "part") fetches only the part it spoiled
again, in both layouts.

Each layout is a test file of its own (test_end_check_parts.py,
test_end_check_one_file.py), so that the two run side by side."""

import glob
import os
import random
import time

from part_records import CRUMB, PART, md4
from serving_peer import BLOCK, ServingPeer, wait_for_file
from tarnwick_harness import TarnwickTestCase

SIZE = PART + 2 * CRUMB + 5000  # two parts, the second of three crumbs
WAIT = 120  # seconds a run may take under the sanitizers on a busy machine
CHECKS_SETTLE = 3.0  # seconds for the checks of what arrived to run (they wait at most 1 s)


def hash_set(data):
    parts = [md4(data[i:i + PART]) for i in range(0, len(data), PART)]
    crumbs = [md4(data[i:i + CRUMB])[:8] for i in range(0, len(data), CRUMB)]
    return md4(b"".join(parts)), b"\x01" + b"".join(parts) + b"\x01" + b"".join(crumbs)


def union(ranges):
    """The ranges merged, in order."""
    out = []
    for start, end in sorted(ranges):
        if out and start <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], end))
        else:
            out.append((start, end))
    return out


class Store:
    """The download's bytes in the temp directory, in either layout."""

    def __init__(self, temp, name, single):
        self.temp, self.name, self.single = temp, name, single

    def pieces(self):
        """(path, offset in the file of its first byte) of every data file."""
        if self.single:
            return [(p, 0) for p in glob.glob(os.path.join(self.temp, "*.part"))]
        out = []
        for p in glob.glob(os.path.join(self.temp, self.name, "1.*.part")):
            k = int(os.path.basename(p).split(".")[1])
            out.append((p, (k - 1) * PART))
        return out

    def read(self, start, end):
        """The bytes [start, end) as stored, or None when not all are there."""
        for path, base in self.pieces():
            if base <= start and (self.single or end <= base + PART):
                try:
                    with open(path, "rb") as f:
                        f.seek(start - base)
                        got = f.read(end - start)
                except OSError:
                    return None
                return got if len(got) == end - start else None
        return None

    def spoil(self, offset, keep_time):
        """Changes the byte at offset in place; True when it was there to change."""
        for path, base in self.pieces():
            if base <= offset and (self.single or offset < base + PART):
                try:
                    before = os.stat(path)
                    with open(path, "r+b") as f:
                        f.seek(offset - base)
                        byte = f.read(1)
                        if len(byte) != 1:
                            return False
                        f.seek(offset - base)
                        f.write(bytes([byte[0] ^ 0x5A]))
                    if keep_time:
                        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
                except OSError:
                    return False
                return True
        return False


class EndCheckRuns(TarnwickTestCase):
    def whole(self, t, store, data, ranges, what):
        """Waits until every range of the list is stored right, then for the
        checks to have run."""
        end = time.monotonic() + WAIT
        while time.monotonic() < end and not all(store.read(a, b) == data[a:b] for a, b in ranges):
            t.drain(0.2)
        self.assertTrue(all(store.read(a, b) == data[a:b] for a, b in ranges), what)
        t.drain(CHECKS_SETTLE)

    def run_case(self, t, run, moment, single, keep_time):
        rng = random.Random(900 + run)
        data = rng.randbytes(SIZE)
        file_hash, block = hash_set(data)
        name = "end%d.bin" % run
        what = "run %d (%s, %s, %s)" % (run, moment, "cps x" if single else "parts",
                                        "time kept" if keep_time else "time changed")
        m = t.mark()
        t.line("dllink trwk://|file|%s|%d|%s|" % (name, SIZE, file_hash.hex().upper()))
        t.expect("Downloading: " + name, start=m)
        store = Store(t.path("temp"), name, single)
        read = lambda a, b: data[a:b]  # noqa: E731
        if moment == "end":
            # One peer, holding back the last block until the byte is changed.
            first = ServingPeer(t.peer_port, 40 + run, file_hash, name.encode(), read, hash_set=block,
                                hold_after=SIZE - BLOCK)
        else:
            # A first peer with some crumbs only: the download stops when it
            # has them, and a second peer with the whole file comes once the
            # byte is changed (at "crumb", it sends a few crumbs and holds
            # before the change).
            have = range(10) if moment == "crumb" else range(PART // CRUMB + 2)
            first = ServingPeer(t.peer_port, 40 + run, file_hash, name.encode(), read, hash_set=block,
                                crumbs=set(have), size=SIZE)
        self.addCleanup(first.close)
        first.start()
        second = None
        if moment == "end":
            end = time.monotonic() + WAIT
            while not first.holding() and time.monotonic() < end:
                t.drain(0.1)
            self.assertTrue(first.holding(), what + ": the peer never held its last block")
            whole = [j for j in range(-(-SIZE // CRUMB)) if store.read(j * CRUMB, min(SIZE, (j + 1) * CRUMB)) ==
                     data[j * CRUMB:(j + 1) * CRUMB]]
            self.assertTrue(whole, what + ": no crumb stored whole")
            j = rng.choice(whole)
            offset = rng.randrange(j * CRUMB, min(SIZE, (j + 1) * CRUMB))
        elif moment == "crumb":
            # Checked, then left while more crumbs of the part come and are
            # checked (the checks go on past it), the part still incomplete.
            self.whole(t, store, data, [(j * CRUMB, (j + 1) * CRUMB) for j in have], what)
            first.close()
            second = ServingPeer(t.peer_port, 140 + run, file_hash, name.encode(), read, hash_set=block,
                                 hold_after=4 * CRUMB)
            self.addCleanup(second.close)
            second.start()
            end = time.monotonic() + WAIT
            while not second.holding() and time.monotonic() < end:
                t.drain(0.1)
            self.assertTrue(second.holding(), what + ": the second peer never held")
            t.drain(CHECKS_SETTLE)
            offset = rng.randrange(0, 10 * CRUMB)
        else:
            self.whole(t, store, data, [(0, PART)], what)
            offset = rng.randrange(0, PART)
        self.assertTrue(store.spoil(offset, keep_time), what + ": byte %d not there" % offset)
        if moment == "end":
            first.go()
        elif moment == "crumb":
            second.go()
        else:
            first.close()
            second = ServingPeer(t.peer_port, 140 + run, file_hash, name.encode(), read, hash_set=block)
            self.addCleanup(second.close)
            second.start()
        done = wait_for_file(t.path("incoming", name), data, WAIT, t)
        self.assertTrue(done, what + ": " + t.output[-3000:])
        self.assertIsNone(first.error if moment == "end" else second.error)
        if moment == "part":
            # Found at the end: the spoiled part alone was asked for again,
            # beside the crumb the first peer lacked.
            self.assertIn("Corrupted Download: " + name, t.output)
            lacked = (PART // CRUMB + 2) * CRUMB
            self.assertEqual(union(second.requests), [(0, PART), (lacked, SIZE)], what)
        for peer in (first, second):
            if peer:
                peer.close()
        return name

    def run_layout(self, single):
        t = self.start_console(args=["cps x"] if single else [])
        names = []
        run = 20 if single else 0
        for moment in ("crumb", "part", "end"):
            for keep_time in (True, False):
                names.append(self.run_case(t, run, moment, single, keep_time))
                run += 1
        # Nothing but the right files reached the incoming directory.
        self.assertEqual(sorted(os.listdir(t.path("incoming"))), sorted(names))
        self.assertEqual(t.quit(), 0)

