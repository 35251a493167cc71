"""Memory that strangers can make the client hold is bounded and comes back.

One table of attacks, each against a client of its own that shares a directory
of files: peers that never read asking for file lists, peers that never read
asking for the hash set of a large file, a logged-in controller that never reads
sending "vo" again and again, and an index server answering one search with
100,000 results (three times). For each row: the peak resident memory above the
level before the attack stays within PEAK_ABOVE_BASE, the resident memory comes
back to within BACK_WITHIN of that level once the attackers are gone (waited for,
at most RECOVERY_SECONDS), an honest peer downloading a file meanwhile finishes
in about the time it took before, and a typed command answers within a second.

Under AddressSanitizer (the test build) memory is larger (shadow, red zones, a
quarantine that the client's environment keeps small) and its allocator keeps
freed memory for itself, so the peak bound is wider there and memory coming back
is checked only with a binary built without it (TARNWICK_BIN set to a Release
build), where the bounds are the goals: a peak of at most 64 MB (48 MB above a
level of about 5 MB) and memory back within 16 MB. MEMORY_FIGURES=1 prints the
figures; MEMORY_ROW=<words> runs the rows whose name holds them.

Peers, controller and index server are the independent Python ones of
tests/download/peer_wire.py, tests/ui/remote/controller_peer.py and
tests/server/index_server.py."""

import os
import random
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("common", "core", "download", "server", os.path.join("ui", "remote")):
    sys.path.insert(0, os.path.join(HERE, "..", folder))

import controller_peer as cp  # noqa: E402
from index_server import IndexServer, file_record, read_record, server_record  # noqa: E402
from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, next_of, record, tag_string  # noqa: E402
from tarnwick_harness import BIN, ENTER, EXIT_QUESTION, WELCOME, TarnwickTestCase, free_port  # noqa: E402
from test_hostile_peers import SANITIZED  # noqa: E402
from test_pref_met import INT, NAME, PORT, STRING, VERSION, make_pref_met  # noqa: E402
import peer_wire  # noqa: E402

MB = 1024 * 1024
PART = 9728000
DONE = "Done loading shared files."
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]
SENDING_PART, REQUEST_PARTS, SLOT_OPEN = 0x46, 0x47, 0x55
ASK_SHARED_DIRS, ASK_SHARED_DIR_FILES, SHARED_DIR_LIST, SHARED_FILE_LIST = 0x5D, 0x5E, 0x5F, 0x60
HASHSET_EX_REQUEST = 0x69
peer_wire.MAX_PAYLOAD = 16 * MB     # file lists and upload blocks

LISTED_FILES = 300                  # small files with long names: a file list of about 80 KB
BIG_SIZE = 10 * PART                # the large file whose hash set is asked for (sparse)
HONEST_SIZE = 3000000               # what the honest peer downloads
ATTACKERS = 45                       # with the door, the honest peer and the rest: below 55
RESULTS = 100000
CONTROLLER_LOGIN = "mem budget"
VO_COMMANDS = 20000                 # 300,000 lines: more than the system's socket buffers take


PEAK_ABOVE_BASE = (64 if SANITIZED else 48) * MB
# The sanitizer's allocator keeps what was freed (and the client's trim does not
# reach it): memory coming back is checked with a binary without it only.
BACK_WITHIN = 16 * MB
RECOVERY_SECONDS = 30
# The sanitizer's quarantine of freed blocks is kept small, and it gives freed
# memory back to the system soon, as the client's own trim does without it.
CLIENT_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
              ":quarantine_size_mb=4:allocator_release_to_os_interval_ms=500"} if SANITIZED else {}
FIGURES = os.environ.get("MEMORY_FIGURES") == "1"


def thread_sanitized():
    """Whether the client runs under ThreadSanitizer, whose shadow memory and
    allocator make resident figures meaningless: the attacks still run, and the
    honest download and the typed command are still timed."""
    try:
        with open(BIN, "rb") as f:
            return b"__tsan_init" in f.read()
    except OSError:
        return False


MEMORY_MEASURED = not thread_sanitized()

# Seconds the honest download may take during an attack beyond three times its
# time alone. A sanitized client on a busy two-core machine answers the 45
# attackers several times slower (13 s seen where 2 s is usual), so there the
# bound only catches a download starved for good; a binary without the
# sanitizers keeps the close bound.
HONEST_SLACK = 60 if SANITIZED or not MEMORY_MEASURED else 5


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak(pid):
    """From now on VmHWM counts from the current resident size."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def string(data):
    return struct.pack("<H", len(data)) + data


def never_reading_socket(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def send_quietly(sock, data):
    """Sends without waiting for a client that stopped reading or closed."""
    sock.settimeout(2)
    try:
        sock.sendall(data)
    except OSError:
        pass


class MemoryBudgetTest(TarnwickTestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="tarnwick-memory-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.shared = os.path.join(self.workdir, "shared")
        os.makedirs(self.shared)
        rng = random.Random(17)
        for n in range(LISTED_FILES):
            with open(os.path.join(self.shared, "%04d-%s.txt" % (n, "l" * 190)), "wb") as f:
                f.write(bytes([n % 256]))
        with open(os.path.join(self.shared, "big.bin"), "wb") as f:
            f.truncate(BIG_SIZE)
        self.honest = rng.randbytes(HONEST_SIZE)
        with open(os.path.join(self.shared, "honest.bin"), "wb") as f:
            f.write(self.honest)
        self.port = free_port()
        self.aport = free_port()
        user = [(NAME, STRING, "target"), (PORT, INT, self.port), (VERSION, INT, 60)]
        options = [("doorPort", INT, self.port)]
        with open(os.path.join(self.workdir, "pref.met"), "wb") as f:
            f.write(make_pref_met(0, self.port, bytes(range(16)), user, options))
        with open(os.path.join(self.workdir, "share.dat"), "wb") as f:
            f.write(string(self.shared.encode()))
        self.servers = []
        self.clients = []

    def tearDown(self):
        for s in self.servers:
            s.close()

    # --- the client and the honest ones ---------------------------------------
    def client(self, controller=False):
        door = ["aport %d" % self.aport, "pass " + CONTROLLER_LOGIN, "-"] if controller else []
        t = self.start(args=door, workdir=self.workdir, env=CLIENT_ENV)
        self.clients.append(t)
        t.expect(WELCOME + "\n" + ENTER + "\n")
        t.expect(DONE, timeout=120)
        return t

    def peer(self, user_hash, port, rcvbuf=None, extra=b"", source="127.0.0.1"):
        """A peer that has sent its hello; each has a port of its own, as a
        user is known by its ID and port too."""
        s = socket.socket()
        self.addCleanup(s.close)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.port))
        s.sendall(frame(hello_payload(record(user_hash, LOCALHOST_ID, port, extra=extra), port)))
        return s

    def browse(self):
        """The shared directory's name and its files by name: (size, hash)."""
        s = self.peer(bytes([0x42] * 16), 4000)
        frames = Frames(s)
        next_of(frames, {HELLO_ANSWER})
        s.sendall(frame(bytes([ASK_SHARED_DIRS])))
        body = next_of(frames, {SHARED_DIR_LIST})[1:]
        (count,) = struct.unpack_from("<I", body)
        self.assertEqual(count, 1)
        directory = body[6:6 + struct.unpack_from("<H", body, 4)[0]]
        s.sendall(frame(bytes([ASK_SHARED_DIR_FILES]) + string(directory)))
        body = next_of(frames, {SHARED_FILE_LIST})[1:]
        pos = 2 + struct.unpack_from("<H", body)[0]
        (count,) = struct.unpack_from("<I", body, pos)
        pos += 4
        files = {}
        for _ in range(count):
            (name, size, file_hash), pos = read_record(body, pos)
            files[name] = (size, file_hash)
        s.close()
        return directory, files

    def honest_download(self, file_hash, number):
        """Downloads the honest file in one part request; its time in seconds."""
        started = time.monotonic()
        s = self.peer(bytes([0x70 + number] * 16), 4100 + number)
        frames = Frames(s)
        third = HONEST_SIZE // 3
        ranges = [(0, third), (third, 2 * third), (2 * third, HONEST_SIZE)]
        s.sendall(frame(bytes([REQUEST_PARTS]) + file_hash +
                        struct.pack("<6I", *([r[0] for r in ranges] + [r[1] for r in ranges]))))
        got = bytearray(HONEST_SIZE)
        have = 0
        while have < HONEST_SIZE:
            payload = next_of(frames, {SENDING_PART}, timeout=60)
            start, end = struct.unpack_from("<II", payload, 17)
            got[start:end] = payload[25:]
            have += end - start
        s.close()
        self.assertEqual(bytes(got), self.honest)
        return time.monotonic() - started

    @staticmethod
    def while_draining(t, work):
        """Runs work on a thread of its own while the client's output is read
        (and forgotten), so that a client printing much never waits for the
        terminal; returns what work returned."""
        result = []
        errors = []

        def run():
            try:
                result.append(work())
            except BaseException as e:  # noqa: B902 - handed to the test's thread
                errors.append(e)

        worker = threading.Thread(target=run)
        worker.start()
        while worker.is_alive():
            t.drain(0.1)
            t.buffer = t.buffer[-65536:]
        worker.join()
        if errors:
            raise errors[0]
        return result[0] if result else None

    def command_time(self, t):
        """The quickest of three answers to a typed command, in seconds."""
        best = None
        for _ in range(3):
            t.buffer = t.buffer[-4096:]
            m = t.mark()
            asked = time.monotonic()
            t.line("g")
            t.expect("ClientID", start=m, timeout=20)
            took = time.monotonic() - asked
            best = took if best is None else min(best, took)
        return best

    # --- the attacks -------------------------------------------------------------
    def attack_file_lists(self, t, directory, files):
        ask = frame(bytes([ASK_SHARED_DIR_FILES]) + string(directory)) * 150
        return self.never_reading_peers(ask)

    def attack_hash_sets(self, t, directory, files):
        ask = frame(bytes([HASHSET_EX_REQUEST]) + files["big.bin"][1]) * 6000
        return self.never_reading_peers(ask)

    def never_reading_peers(self, asks):
        attackers = []
        for n in range(ATTACKERS):
            try:
                # Each from an address of its own: the door takes only a few
                # connections from one address.
                s = self.peer(struct.pack("<I", 0xA77AC000 + n) + bytes(12), 5000 + n, rcvbuf=4096,
                              source="127.0.4.%d" % (1 + n),
                              extra=tag_string(b"pad", b"p" * 4000))
            except OSError:
                break
            attackers.append(s)
        threads = [threading.Thread(target=send_quietly, args=(s, asks)) for s in attackers]
        for thread in threads:
            thread.start()
        return attackers, threads

    def attack_controller(self, t, directory, files):
        c = never_reading_socket(self.aport)
        c.sendall(cp.frame(cp.LOGIN, b"".join(cp.string(word) for word in CONTROLLER_LOGIN.split())))
        thread = threading.Thread(target=send_quietly, args=(c, cp.frame(cp.COMMAND, cp.string("vo")) * VO_COMMANDS))
        thread.start()
        return [c], [thread]

    def attack_search(self, t, directory, files):
        srv = IndexServer()
        self.servers.append(srv)
        t.command("n 127.0.0.1 %d" % srv.port)
        m = t.mark()
        t.line("c 1")
        self.assertTrue(srv.accepted.wait(10), t.output)
        srv.next_frame(0x01)
        srv.send(0x41, server_record("Test Server"))
        srv.send(0x40, struct.pack("<I", LOCALHOST_ID))
        srv.next_frame(0x14)
        t.expect("> ", start=m)
        records = b"".join(file_record("result %06d %s.mp3" % (n, "r" * 20), 1000 + n,
                                       struct.pack("<I", n) + bytes(12)) for n in range(RESULTS))
        answer = struct.pack("<I", RESULTS) + records + b"\x01"
        for _ in range(3):
            m = t.mark()
            t.line("s result")
            srv.next_frame(0x16)
            srv.send(0x33, answer)
            t.expect("Results returned", start=m, timeout=60)
        return [srv.conn], []

    ATTACKS = [
        ("peers asking for file lists", attack_file_lists, False),
        ("peers asking for hash sets", attack_hash_sets, False),
        ("a controller sending vo", attack_controller, True),
        ("an index server with 100,000 results", attack_search, False),
    ]

    def test_attacks_are_bounded_and_memory_comes_back(self):
        only = os.environ.get("MEMORY_ROW")
        for name, attack, controller in self.ATTACKS:
            if only and only not in name:
                continue
            with self.subTest(attack=name):
                try:
                    self.run_attack(attack, controller, name)
                except BaseException:
                    if FIGURES:
                        print(self.clients[-1].output[-4000:], file=sys.stderr)
                    raise
                finally:
                    self.clients.pop().close()

    def run_attack(self, attack, controller, name):
        t = self.client(controller)
        pid = t.proc.pid
        directory, files = self.browse()
        honest_hash = files["honest.bin"][1]
        alone = self.honest_download(honest_hash, 0)
        t.drain(0.5)
        base = status(pid, "VmRSS")
        reset_peak(pid)

        sockets, threads = attack(self, t, directory, files)
        meanwhile = self.while_draining(t, lambda: self.honest_download(honest_hash, 1))
        answer = self.command_time(t)
        for thread in threads:
            self.while_draining(t, lambda: thread.join(30))
        # The attack has made the client hold what it could once every request
        # has been read; let it work on them for a while.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            t.buffer = t.buffer[-65536:]
            t.drain(0.2)
        peak = status(pid, "VmHWM")
        for s in sockets:
            try:
                s.close()
            except OSError:
                pass

        after = status(pid, "VmRSS")
        deadline = time.monotonic() + (0 if SANITIZED else RECOVERY_SECONDS)
        while after - base > BACK_WITHIN and time.monotonic() < deadline:
            t.buffer = t.buffer[-65536:]
            t.drain(0.5)
            after = status(pid, "VmRSS")
        if FIGURES:
            print("\n%s: before %.1f MB, peak %.1f MB, after %.1f MB; download %.2f s alone, %.2f s during; "
                  "command %.3f s" % (name, base / MB, peak / MB, after / MB, alone, meanwhile, answer),
                  file=sys.stderr)
        if MEMORY_MEASURED:
            self.assertLessEqual(peak - base, PEAK_ABOVE_BASE, "peak %d MB over %d MB" % (peak // MB, base // MB))
        if MEMORY_MEASURED and not SANITIZED:
            self.assertLessEqual(after - base, BACK_WITHIN, "after %d MB, before %d MB" % (after // MB, base // MB))
        self.assertLess(meanwhile, alone * 3 + HONEST_SLACK)
        self.assertLess(answer, 1.0)
        m = t.mark()
        t.line("q")
        t.expect(EXIT_QUESTION, start=m, timeout=60)
        t.line("y")
        self.assertEqual(t.wait_exit(60), 0)


if __name__ == "__main__":
    unittest.main()
