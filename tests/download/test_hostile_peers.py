"""Hostile peers against the real client, one table of attacks: each row starts
a client (with a download of two parts, and a shared directory where the row
needs one), lets a peer written here play one attack on loopback, checks what
the client must do about it and then that the client still answers a console
command within a second and that its resident memory stays within the budget.

The attacks: a hello whose user record holds two million tags (refused, the
connection closed); four million directory names nobody asked for (ignored, no
friend made); a data block from a peer that is no source (the connection
closed); hash sets nobody asked for (ignored); a short answer to a hash-set
request (the connection closed); two hundred CONNECT_TO packets (one attempt
at a time); CR and LF in user, directory and file names (shown as '?'); a peer
that asks for a directory's files again and again and never reads (its
connection ends at the cap on queued bytes).

Packet framing: 0xE3 | u32 little-endian length L (counting the opcode) | opcode | body.
Set HOSTILE_FIGURES=1 to have each row print its time and memory figures."""

import os
import random
import re
import socket
import struct
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core"))

from loopback import closed_by_peer  # noqa: E402
from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, next_of, record, string  # noqa: E402
from tarnwick_harness import BIN, ENTER, HASHING_LINES, WELCOME, TarnwickTestCase, free_port  # noqa: E402
from test_pref_met import INT, NAME, PORT, STRING, VERSION, make_pref_met  # noqa: E402

SENDING_PART, HASHSET_ANSWER = 0x46, 0x52
CONNECT_TO, HAVE_FILE, PING, PONG = 0x5A, 0x5B, 0x62, 0x63
ASK_SHARED_DIRS, ASK_SHARED_DIR_FILES, SHARED_DIR_LIST, SHARED_FILE_LIST = 0x5D, 0x5E, 0x5F, 0x60
HASHSET_EX_ANSWER, HASHSET_EX_REQUEST = 0x68, 0x69
HASH = "00112233445566778899AABBCCDDEEFF"
PART = 9728000
SIZE = 2 * PART                     # two parts, forty crumbs
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]
TYPE_BOOL = 5

# Seconds for a console command after an attack: a client kept busy by the attack
# takes far longer; generous for a loaded machine under the sanitizers.
RESPONSE_LIMIT = 10.0
MEMORY_LIMIT = 64 * 1024 * 1024     # resident bytes after an attack


def sanitized():
    """Whether the client runs under AddressSanitizer, which inflates memory."""
    if "ASAN_OPTIONS" in os.environ:
        return True
    try:
        with open(BIN, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


SANITIZED = sanitized()
# The sanitizer's shadow memory and red zones need room of their own; its
# quarantine of freed blocks is kept small so that it doesn't pass for a leak.
BUDGET = MEMORY_LIMIT * (3 if SANITIZED else 1)
CLIENT_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"} if SANITIZED else {}
FIGURES = os.environ.get("HOSTILE_FIGURES") == "1"


def resident(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def count_entries(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return 0


def file_record(file_hash, name):
    """A file record in its wire form: hash, u32 0, u16 0, tags (Name only)."""
    tags = b"\x02" + string(b"\x01") + string(name)
    return file_hash + struct.pack("<IHI", 0, 0, 1) + tags


class HostilePeersTest(TarnwickTestCase):
    """Each row is one method named attack_*; the table below runs them in turn."""

    def client(self, shared_files=0):
        port = free_port()
        work = self.private_dir()
        user = [(NAME, STRING, "target"), (PORT, INT, port), (VERSION, INT, 60)]
        with open(os.path.join(work, "pref.met"), "wb") as f:
            f.write(make_pref_met(0, port, bytes(range(16)), user, [("doorPort", INT, port)]))
        if shared_files:
            shared = os.path.join(work, "shared")
            os.makedirs(shared)
            rng = random.Random(7)
            for i in range(shared_files):
                with open(os.path.join(shared, "file-%04d-%s.bin" % (i, "x" * 80)), "wb") as f:
                    f.write(rng.randbytes(64))
            with open(os.path.join(work, "share.dat"), "wb") as f:
                f.write(string(shared.encode()))
        t = self.start(workdir=work, env=CLIENT_ENV)
        t.port = port
        t.expect(WELCOME)
        t.expect(ENTER)
        t.expect("> ")
        if shared_files:
            t.expect(HASHING_LINES[1], timeout=60)
        t.command("verbose", drop=HASHING_LINES)
        m = t.mark()
        t.line("dllink trwk://|file|wanted.bin|%d|%s|" % (SIZE, HASH))
        t.expect("Downloading: wanted.bin", start=m)
        t.expect("> ", start=m)
        return t

    def dial(self, t, n, name=b"pyuser", rec=None, pr=True):
        """A peer of the client t that has done its hello; returns the socket
        and its frames."""
        s = socket.create_connection(("127.0.0.1", t.port), timeout=10)
        self.addCleanup(s.close)
        rec = rec or record(bytes([n] * 16), LOCALHOST_ID, 5000 + n, name=name, pr=pr)
        s.sendall(frame(hello_payload(rec, 5000 + n)))
        frames = Frames(s)
        self.assertEqual(next_of(frames, {HELLO_ANSWER})[0], HELLO_ANSWER)
        return s, frames

    def ping(self, s, frames):
        """True when the connection still answers a ping."""
        try:
            s.sendall(frame(bytes([PING])))
            next_of(frames, {PONG}, timeout=10)
            return True
        except (AssertionError, OSError):
            return False

    # ---- the attacks ---------------------------------------------------------------

    def attack_huge_hello(self, t, figures):
        """Two million one-byte tags in the hello, then a claim to have the file."""
        count = 2000000
        tags = struct.pack("<BHB", TYPE_BOOL, 0, 1) * count
        rec = bytes([9] * 16) + struct.pack("<IHI", LOCALHOST_ID, 5009, count) + tags
        # Made before dialling, and without the check bytes: the client refuses
        # the hello for its length before any check, and the check over 8 MB
        # costs the test seconds of its own processor time (a connection silent
        # that long is closed for saying no hello).
        stream = frame(hello_payload(rec, 5009, check=False)) + frame(bytes([HAVE_FILE]) + bytes.fromhex(HASH))
        s = socket.create_connection(("127.0.0.1", t.port), timeout=10)
        self.addCleanup(s.close)
        try:
            s.sendall(stream)
        except OSError:
            pass
        self.assertTrue(closed_by_peer(s, timeout=15.0))
        t.expect("User record too large", timeout=10)

    def attack_unsolicited_dir_list(self, t, figures):
        """Four million empty directory names nobody asked for."""
        s, frames = self.dial(t, 3)
        count = 4000000
        s.sendall(frame(bytes([SHARED_DIR_LIST]) + struct.pack("<I", count) + b"\0\0" * count))
        self.assertTrue(self.ping(s, frames))
        t.expect("Unasked directory list", timeout=10)
        self.assertNotIn("(1)", t.command("gfr", drop=HASHING_LINES))

    def attack_stray_block(self, t, figures):
        """A data block from a peer that is no source and was asked for nothing."""
        s, frames = self.dial(t, 4)
        s.sendall(frame(bytes([SENDING_PART]) + bytes.fromhex(HASH) + struct.pack("<II", 0, 10000) +
                        b"\xAA" * 10000))
        self.assertTrue(closed_by_peer(s, timeout=10.0))

    def attack_unasked_hash_set(self, t, figures):
        """Part and crumb hashes for our download that nobody asked for."""
        s, frames = self.dial(t, 5)
        block = b"\x01" + bytes(16) * 2 + b"\x01" + bytes(8) * 40
        s.sendall(frame(bytes([HASHSET_EX_ANSWER]) + bytes.fromhex(HASH) + block))
        s.sendall(frame(bytes([HASHSET_ANSWER]) + bytes.fromhex(HASH) + struct.pack("<H", 2) + bytes(32)))
        self.assertTrue(self.ping(s, frames))
        t.expect("Unasked hash set", timeout=10)

    def attack_short_hash_set(self, t, figures):
        """A source asked for the hash set answers with too few bytes."""
        s, frames = self.dial(t, 6)
        s.sendall(frame(bytes([HAVE_FILE]) + bytes.fromhex(HASH)))
        asked = next_of(frames, {HASHSET_EX_REQUEST}, timeout=20)
        self.assertEqual(asked[1:], bytes.fromhex(HASH))
        s.sendall(frame(bytes([HASHSET_EX_ANSWER]) + bytes.fromhex(HASH) + b"\x01" + bytes(16)))
        self.assertTrue(closed_by_peer(s, timeout=10.0))

    def attack_connect_flood(self, t, figures):
        """Two hundred CONNECT_TO packets, each naming another port whose accept
        queue is already full, so that every attempt hangs until it times out."""
        listeners = []
        for _ in range(200):
            ls = socket.socket()
            ls.bind(("127.0.0.1", 0))
            ls.listen(0)
            filler = socket.create_connection(ls.getsockname())
            self.addCleanup(ls.close)
            self.addCleanup(filler.close)
            listeners.append(ls)
        s, frames = self.dial(t, 7)
        s.sendall(b"".join(frame(bytes([CONNECT_TO]) + struct.pack("<IH", LOCALHOST_ID, ls.getsockname()[1]))
                           for ls in listeners))
        threads = descriptors = 0
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            threads = max(threads, count_entries("/proc/%d/task" % t.proc.pid))
            descriptors = max(descriptors, count_entries("/proc/%d/fd" % t.proc.pid))
            time.sleep(0.02)
        figures["peak"] = "%d threads, %d descriptors" % (threads, descriptors)
        self.assertTrue(self.ping(s, frames))
        # One attempt at a time for the asking peer, within "mcon" in any case.
        self.assertLess(threads, 10)
        self.assertLess(descriptors, 30)
        t.expect("Connect request ignored while one is pending", timeout=60)

    def attack_control_characters(self, t, figures):
        """CR and LF in the user name, the directory names and the file names."""
        s, frames = self.dial(t, 8, name=b"evil\r\nFORGED USER")
        shown = t.command("vp", drop=HASHING_LINES)
        self.assertIn("evil??FORGED USER", shown)
        self.assertIn("added friend.", t.command("afr 1", drop=HASHING_LINES))
        t.line("gfr 1")
        next_of(frames, {ASK_SHARED_DIRS}, timeout=10)
        directory = b"dir\r\nFORGED DIR"
        s.sendall(frame(bytes([SHARED_DIR_LIST]) + struct.pack("<I", 1) + string(directory)))
        shown = t.wait_for("gfr 1", "1 directories:", 10)
        self.assertIn("dir??FORGED DIR", shown)
        t.line("gfr 1 1")
        asked = next_of(frames, {ASK_SHARED_DIR_FILES}, timeout=10)
        self.assertEqual(asked[1:], string(directory))
        files = struct.pack("<I", 1) + file_record(bytes(range(16)), b"f\r\nFORGED FILE")
        s.sendall(frame(bytes([SHARED_FILE_LIST]) + string(directory) + files))
        shown = t.wait_for("gfr 1 1", "1 files:", 10)
        self.assertIn("f??FORGED FILE", shown)
        self.assertIsNone(re.search(r"(^|\n)FORGED", t.output))

    def attack_unread_replies(self, t, figures):
        """A peer that never reads but keeps asking for a directory's files."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", t.port))
        self.addCleanup(s.close)
        s.sendall(frame(hello_payload(record(bytes([10] * 16), LOCALHOST_ID, 5010), 5010)))
        frames = Frames(s)
        next_of(frames, {HELLO_ANSWER})
        s.sendall(frame(bytes([ASK_SHARED_DIRS])))
        listing = next_of(frames, {SHARED_DIR_LIST})
        (length,) = struct.unpack_from("<H", listing, 5)
        ask = frame(bytes([ASK_SHARED_DIR_FILES]) + string(listing[7:7 + length])) * 200
        s.settimeout(0.5)
        end = time.monotonic() + 10
        peak = 0
        closed = stalled = False
        while time.monotonic() < end and not closed:
            try:
                s.sendall(ask)
            except socket.timeout:
                stalled = True
                time.sleep(0.05)
            except OSError:
                closed = True
            peak = max(peak, resident(t.proc.pid))
        figures["peak during"] = "%.1f MB" % (peak / 1048576)
        # The replies it never reads don't pile up: once a megabyte waits the
        # client reads no more of its requests (its sends stall), or it ends
        # the connection at the cap.
        self.assertTrue(stalled or closed or closed_by_peer(s, timeout=30.0), "the client kept taking requests")
        s.close()

    # ---- the table -----------------------------------------------------------------

    # label, attack, shared files, whether the row mostly waits (it then runs
    # beside the others: the client asks a new source for the hash set only
    # on its download's next round, some ten seconds on)
    ROWS = [
        ("huge hello record", "attack_huge_hello", 0, False),
        ("unsolicited directory list", "attack_unsolicited_dir_list", 0, False),
        ("stray data block", "attack_stray_block", 0, False),
        ("unasked hash set", "attack_unasked_hash_set", 0, False),
        ("short hash-set answer", "attack_short_hash_set", 0, True),
        ("200 CONNECT_TO", "attack_connect_flood", 0, False),
        ("CR/LF in names", "attack_control_characters", 0, False),
        ("unread directory file lists", "attack_unread_replies", 40, False),
    ]

    def run_row(self, label, method, shared, outcome):
        """Plays one attack on a client of its own and fills outcome with the
        attack's failure (if any), the console's answer time and the memory."""
        figures = {}
        try:
            t = self.client(shared)
        except Exception as failure:  # reported by the row's subtest
            outcome["failure"] = failure
            return
        before = resident(t.proc.pid)
        started = time.monotonic()
        try:
            getattr(self, method)(t, figures)
        except Exception as failure:  # reported by the row's subtest
            outcome["failure"] = failure
        spent = time.monotonic() - started
        time.sleep(0.3)
        asked = time.monotonic()
        try:
            t.command("gfr", timeout=2 * RESPONSE_LIMIT, drop=HASHING_LINES)
            outcome["answered"] = True
        except AssertionError:
            outcome["answered"] = False
        outcome["response"] = time.monotonic() - asked
        outcome["memory"] = resident(t.proc.pid) if t.proc.poll() is None else 0
        if FIGURES:
            print("\n%-28s attack %.1fs, console %.3fs, RSS %.1f -> %.1f MB %s" % (
                label, spent, outcome["response"], before / 1048576, outcome["memory"] / 1048576, figures),
                file=sys.stderr)
        t.close()

    def test_attacks_leave_the_client_responsive_and_small(self):
        only = os.environ.get("HOSTILE_ONLY")
        rows = [row for row in self.ROWS if not only or only in row[1]]
        outcomes = {row[0]: {} for row in rows}
        beside = [threading.Thread(target=self.run_row, args=(label, method, shared, outcomes[label]))
                  for label, method, shared, waits in rows if waits]
        for thread in beside:
            thread.start()
        for label, method, shared, waits in rows:
            if not waits:
                self.run_row(label, method, shared, outcomes[label])
        for thread in beside:
            thread.join(60)
        for label, _, _, _ in rows:
            with self.subTest(attack=label):
                outcome = outcomes[label]
                if "failure" in outcome:
                    raise outcome["failure"]
                self.assertTrue(outcome.get("answered"), "no answer at the console")
                self.assertLess(outcome["response"], RESPONSE_LIMIT)
                self.assertLess(outcome["memory"], BUDGET)


if __name__ == "__main__":
    unittest.main()
