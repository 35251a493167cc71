"""A fetched server list as large as the body limit lets through (4 MB, about
419,000 entries of distinct addresses) takes little memory: "glist" of it,
served by a Python HTTP server, keeps the client's peak resident memory
(VmHWM, counted from just before the fetch) within PEAK_ABOVE_BASE of the
level before, lists the MAX_SERVERS (1,000) servers a merge takes, and the
resident memory comes back to within BACK_WITHIN of that level. A control
fetch of a three-entry list beside it shows the measuring works.

Under AddressSanitizer (the test build) the allocator keeps freed memory for
itself: the peak bound is the sanitized one of the memory-budget test and
memory coming back is checked only with a binary built without it (TARNWICK_BIN
set to a Release build), where the bounds are the goals: a peak of at most 64 MB
and memory back within 16 MB. MEMORY_FIGURES=1 prints the figures."""

import http.server
import os
import random
import socket
import struct
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "download"))

from tarnwick_harness import HASHING_LINES, TarnwickTestCase, free_port  # noqa: E402
from test_memory_budget import (BACK_WITHIN, CLIENT_ENV, MEMORY_MEASURED, PEAK_ABOVE_BASE, RECOVERY_SECONDS,  # noqa: E402
                                reset_peak, status)

MB = 1024 * 1024
MAX_BODY = 4 * MB
ENTRY = 10                            # u32 address, u16 port, u32 tag count 0
FIGURES = os.environ.get("MEMORY_FIGURES") == "1"


def big_list():
    count = (MAX_BODY - 5) // ENTRY
    rng = random.Random(28)
    # Distinct addresses in 10/8, none of which a merge refuses.
    picks = rng.sample(range(1, 1 << 24), count)
    body = bytearray(bytes([0x0E]) + struct.pack("<I", count))
    for n in picks:
        body += bytes([10, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF]) + struct.pack("<HI", 4661, 0)
    return bytes(body), count


def small_list():
    body = bytes([0x0E]) + struct.pack("<I", 3)
    for i in range(1, 4):
        body += bytes([10, 9, 9, i]) + struct.pack("<HI", 4661, 0)
    return body


class Pages(http.server.BaseHTTPRequestHandler):
    pages = {}

    def do_GET(self):
        body = self.pages[self.path]
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass


class GlistMemory(TarnwickTestCase):
    def setUp(self):
        body, self.count = big_list()
        Pages.pages = {"/big.met": body, "/small.met": small_list()}
        self.assertLessEqual(len(body), MAX_BODY)
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        self.http.daemon_threads = True
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.addCleanup(self.http.server_close)
        self.addCleanup(self.http.shutdown)
        self.base = "http://127.0.0.1:%d" % self.http.server_address[1]

    def fetch(self, page, listed):
        """Fetches a page in a client of its own; (level before, peak, level after) in bytes."""
        t = self.start(args=["port %d" % free_port(), "lines 3000"], env=CLIENT_ENV)
        t.expect("Done loading shared files.", timeout=60)
        t.expect("> ")
        pid = t.proc.pid
        time.sleep(0.5)
        base = status(pid, "VmRSS")
        reset_peak(pid)
        m = t.mark()
        t.line("glist %s%s" % (self.base, page))
        t.expect("Got server list.\n", start=m, timeout=120)
        t.wait_for("vm", "(%d) " % listed, seconds=60)
        peak = status(pid, "VmHWM")
        after = status(pid, "VmRSS")
        deadline = time.monotonic() + RECOVERY_SECONDS
        while after > base + BACK_WITHIN and time.monotonic() < deadline:
            time.sleep(0.5)
            after = status(pid, "VmRSS")
        shown = t.command("vm", drop=HASHING_LINES)
        self.assertIn("(%d) " % listed, shown)
        self.assertNotIn("(%d) " % (listed + 1), shown)
        self.assertEqual(t.quit(), 0)
        if FIGURES:
            print("\n%s: base %.1f MB, peak %.1f MB, after %.1f MB" % (page, base / MB, peak / MB, after / MB))
        return base, peak, after

    def test_a_list_of_four_megabytes_stays_within_the_memory_budget(self):
        control = self.fetch("/small.met", 3)
        base, peak, after = self.fetch("/big.met", 1000)
        if not MEMORY_MEASURED:
            self.skipTest("resident figures mean nothing under ThreadSanitizer")
        self.assertLessEqual(peak - base, PEAK_ABOVE_BASE, "peak %.1f MB over a base of %.1f MB"
                             % (peak / MB, base / MB))
        # The control shows the peak is counted from the fetch on.
        self.assertLessEqual(control[1] - control[0], PEAK_ABOVE_BASE)
        if CLIENT_ENV:
            return
        self.assertLessEqual(after - base, BACK_WITHIN, "after %.1f MB over a base of %.1f MB"
                             % (after / MB, base / MB))


if __name__ == "__main__":
    unittest.main()
