"""A shortage of file descriptors is a passing fault, like a full disk. Peers
written here (serving_peer.py) send the file, holding back the rest after a
first piece (or all of it) until the trouble is made.
- Under a descriptor limit of 64, a hundred peers dialling in during a download
  get no more connections than the limit leaves beside the download's files:
  the download never stops, and finishes byte-identical once they left.
- With every descriptor taken (the limit lowered to the lowest free one) just
  before the first block comes, the download can't make its part file: it says
  so once and waits; once the limit is raised again it goes on by itself (no
  "m # r") and finishes byte-identical with a peer that comes then."""

import os
import random
import re
import resource
import socket
import time
import unittest

from part_records import CRUMB, md4
from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, next_of, record
from serving_peer import LOCALHOST_ID, HeldDownload, wait_for_file
from tarnwick_harness import HASHING_LINES, TarnwickTestCase

SIZE = 3 * CRUMB + 1000
DATA = random.Random(47).randbytes(SIZE)
FILE_HASH = md4(DATA)
FIRST = CRUMB             # sent before the crowd comes
LIMIT = 64
DIALLERS = 100


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


# In a sanitizer build, the check of a dynamic type met for the first time reads
# the object through a pipe of its own; with no descriptor to make one it takes
# the object for a bad one and says so, unable to show its memory (which it
# shows whenever it can). The client whose descriptors are all taken goes on
# after such a report instead of stopping, and its output is searched for
# reports: that kind is the only one allowed.
SHORTAGE_UBSAN = ":halt_on_error=0:print_stacktrace=0"
NO_PIPE = ("object has invalid vptr", "<memory cannot be printed>")


def sanitizer_reports(output):
    """The sanitizer reports in the output, less those that only a shortage of
    descriptors makes."""
    lines = re.sub(r"\x1b\[[0-9;]*m", "", output).split("\n")
    reports = []
    for i, line in enumerate(lines):
        if "runtime error:" not in line and "Sanitizer" not in line:
            continue
        # Its notes follow, maybe after a line the terminal echoed meanwhile.
        after = ""
        for note in lines[i + 1:i + 5]:
            if "runtime error:" in note:
                break
            after += note + "\n"
        if "runtime error:" in line and all(text in after for text in NO_PIPE):
            continue
        reports.append(line)
    return reports


def lowest_free_descriptor(pid):
    taken = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
    free = 0
    while free in taken:
        free += 1
    return free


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

    def take_every_descriptor(self, t):
        """Lowers the client's limit of descriptors to its lowest free one: not
        one more can be opened, whatever it closes above that number. Returns
        the hard limit to give back."""
        pid = t.proc.pid
        _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        limit = None
        # A descriptor the client closes meanwhile would leave room below the
        # limit: the limit follows it down until every number below it is taken.
        for _ in range(20):
            free = lowest_free_descriptor(pid)
            if limit is not None and free >= limit:
                return hard
            limit = free
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
        self.fail("the client's descriptors never settled")

    def test_download_waits_for_descriptors_and_goes_on_by_itself(self):
        ubsan = os.environ.get("UBSAN_OPTIONS", "") + SHORTAGE_UBSAN
        t = self.start_download("short.bin", env={"UBSAN_OPTIONS": ubsan})
        # Nothing is written before the shortage: the first block needs a part
        # file, and so a descriptor.
        peer = self.serve(t, 63, "short.bin", 0)
        end = time.monotonic() + 60
        while time.monotonic() < end and not peer.holding():
            t.drain(0.2)
        self.assertTrue(peer.holding(), t.output[-3000:])
        hard = self.take_every_descriptor(t)
        peer.go()
        line = "Too many open files. short.bin waits for free file descriptors."
        t.expect(line, timeout=60)
        self.assertIn("Queued", t.command("vd", drop=HASHING_LINES))
        self.assertEqual(t.output.count("Can't write"), 1, t.output[-3000:])
        self.assertFalse(os.path.exists(t.path("incoming", "short.bin")))

        resource.prlimit(t.proc.pid, resource.RLIMIT_NOFILE, (hard, hard))
        raised = time.monotonic()
        # A peer that comes now finds the download taking data again.
        later = self.serve(t, 64, "short.bin")
        self.assertTrue(wait_for_file(t.path("incoming", "short.bin"), DATA, 60, t), t.output[-3000:])
        print("finished %.1f s after the limit was raised" % (time.monotonic() - raised))
        self.assertEqual(t.output.count("Can't write"), 1, t.output[-3000:])
        # Once the file is whole the client lets the source go, blocks of it
        # maybe still unread: a reset then is no fault.
        self.assertTrue(later.error is None or later.error.rstrip().endswith("Connection reset by peer"), later.error)
        self.assertEqual(t.quit(), 0)
        self.assertEqual(sanitizer_reports(t.output), [])


if __name__ == "__main__":
    unittest.main()
