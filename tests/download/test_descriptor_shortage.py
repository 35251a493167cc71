"""A shortage of file descriptors is a passing fault, like a full disk. Peers
written here (serving_peer.py) send the file, holding back the rest after a
first piece until the shortage is made.
- Under a descriptor limit of 64, a hundred peers dialling in during a download
  get no more connections than the limit leaves beside the download's files:
  the download never stops, and finishes byte-identical once they left.
- With every descriptor taken (the limit lowered to what is open), the download
  says so once and waits; once the limit is raised again it goes on by itself
  (no "m # r") and finishes byte-identical with a peer that comes then. (Not in
  a sanitizer build, whose checks need descriptors of their own.)"""

import os
import random
import resource
import socket
import time
import unittest

from part_records import CRUMB, md4
from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, next_of, record
from serving_peer import LOCALHOST_ID, HeldDownload, wait_for_file
from tarnwick_harness import BIN, HASHING_LINES, TarnwickTestCase

SIZE = 3 * CRUMB + 1000
DATA = random.Random(47).randbytes(SIZE)
FILE_HASH = md4(DATA)
FIRST = CRUMB             # sent before the shortage
LIMIT = 64
DIALLERS = 100


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class DescriptorShortageTest(HeldDownload, TarnwickTestCase):
    DATA, FILE_HASH = DATA, FILE_HASH

    def dial(self, port, n):
        """A peer that dials in with a hello, each from a loopback address of its
        own (the door takes only a few connections from one); True when it was
        answered."""
        s = socket.socket()
        self.addCleanup(s.close)
        s.settimeout(10)
        try:
            s.bind(("127.0.5.%d" % (1 + n), 0))
            s.connect(("127.0.0.1", port))
            s.sendall(frame(hello_payload(record(bytes([n % 251 + 1] * 16), LOCALHOST_ID, 9000 + n, pr=False),
                                          9000 + n)))
            answered = next_of(Frames(s), {HELLO_ANSWER}, timeout=10)[0] == HELLO_ANSWER
        except (OSError, AssertionError):
            answered = False
        return s, answered

    def test_many_peers_under_a_low_limit_leave_room_for_the_files(self):
        t = self.start_download("crowd.bin")
        resource.prlimit(t.proc.pid, resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
        peer = self.serve(t, 61, "crowd.bin", FIRST)
        self.wait_first_piece(t, peer)
        crowd = [self.dial(t.peer_port, n) for n in range(DIALLERS)]
        answered = sum(1 for _, ok in crowd if ok)
        # Some were let in, never so many that the files lack descriptors.
        self.assertGreater(answered, 0)
        self.assertLess(answered, LIMIT // 2)
        self.assertLess(open_descriptors(t.proc.pid), LIMIT)
        # More data comes while they are connected.
        peer.go()
        t.drain(2)
        for s, _ in crowd:
            s.close()
        self.assertTrue(wait_for_file(t.path("incoming", "crowd.bin"), DATA, 60, t), t.output[-3000:])
        self.assertNotIn("Can't write", t.output)
        self.assertNotIn("partial info not saved", t.output)
        self.assertEqual(t.quit(), 0)

    def test_download_waits_for_descriptors_and_goes_on_by_itself(self):
        # A sanitizer build checks each new dynamic type through a pipe of its
        # own, which can't be made while every descriptor is taken: it stops the
        # program there. The unit tests cover the waiting state in such builds.
        with open(BIN, "rb") as f:
            if b"__ubsan_handle" in f.read():
                self.skipTest("a sanitizer build can't run with every descriptor taken")
        t = self.start_download("short.bin")
        peer = self.serve(t, 63, "short.bin", FIRST)
        self.wait_first_piece(t, peer)
        pid = t.proc.pid
        _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # Not one more file can be opened: the next record save or part file fails.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (open_descriptors(pid), hard))
        peer.go()
        line = "Too many open files. short.bin waits for free file descriptors."
        t.expect(line, timeout=60)
        t.drain(3)
        self.assertEqual(t.output.count("Can't write"), 1, t.output[-3000:])
        self.assertIn("Queued", t.command("vd", drop=HASHING_LINES))

        resource.prlimit(pid, resource.RLIMIT_NOFILE, (hard, hard))
        raised = time.monotonic()
        # A peer that comes now finds the download taking data again.
        later = self.serve(t, 64, "short.bin")
        self.assertTrue(wait_for_file(t.path("incoming", "short.bin"), DATA, 60, t), t.output[-3000:])
        print("finished %.1f s after the limit was raised" % (time.monotonic() - raised))
        self.assertEqual(t.output.count("Can't write"), 1, t.output[-3000:])
        self.assertIsNone(later.error)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
