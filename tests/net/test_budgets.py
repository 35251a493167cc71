"""Bandwidth budgets end to end: with a limit set, the bytes the socket pool moves
over 5 s on loopback stay within 10% above the limit and reach at least half of
it (a limit of 1000 KB/s within 10% either way); fractional limits work; without
a limit the pass moves much more.

How much is moved at least is the pool's pace only when the machine let the
pool and this test's sender or reader run: a window in which either waited for
a processor longer than STARVED is measured again, and when every try was
starved the test says so and skips the lower bound. The upper bound holds on
any machine."""

import os
import select
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpu_wait import CpuWait  # noqa: E402
from framepeer_driver import FramePeer, dial, frame  # noqa: E402

WINDOW = 5.0   # seconds measured
WARMUP = 1.0   # seconds before measuring
STARVED = 0.05 * WINDOW  # seconds waited for a processor that make a window the machine's
TRIES = 3


class Flood:
    """Sends framed packets of the body size as fast as the socket takes them."""

    def __init__(self, sock, body):
        self.sock = sock
        self.packet = frame(0x42, b"d" * body)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        burst = self.packet * max(1, 65536 // len(self.packet))
        try:
            while not self.stop:
                self.sock.sendall(burst)
        except OSError:
            pass

    def end(self):
        self.stop = True
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join(timeout=10)


def download_rate(limit, body, extra=()):
    """Body bytes per ms the pool reads from a peer that floods it, the bytes,
    and the seconds the pool or the flood waited for a processor meanwhile."""
    args = ["door", "--sink"] + (["--down", limit] if limit else []) + list(extra)
    peer = FramePeer(*args)
    try:
        sock = dial(int(peer.expect("PORT").split()[1]))
        flood = Flood(sock, body)
        try:
            time.sleep(WARMUP)
            count0, ms0 = peer.counter("RX")
            waits = CpuWait(peer.proc.pid, os.getpid())
            while True:
                count1, ms1 = peer.counter("RX")
                if ms1 - ms0 >= WINDOW * 1000:
                    break
            waited = waits.seconds()
        finally:
            flood.end()
            sock.close()
        return (count1 - count0) / (ms1 - ms0), count1 - count0, waited
    finally:
        peer.close()


def upload_rate(limit, body):
    """Bytes per ms a peer receives from a pool that sends without pause, the
    bytes, and the seconds the pool or the reader waited for a processor."""
    args = ["door", "--source", body] + (["--up", limit] if limit else [])
    peer = FramePeer(*args)
    try:
        sock = dial(int(peer.expect("PORT").split()[1]))
        try:
            total = 0
            start = time.monotonic()
            counted_from = None
            counted = 0
            while True:
                now = time.monotonic()
                if counted_from is None and now - start >= WARMUP:
                    counted_from, counted = now, total
                    waits = CpuWait(peer.proc.pid, os.getpid())
                if counted_from is not None and now - counted_from >= WINDOW:
                    break
                if select.select([sock], [], [], 0.05)[0]:
                    data = sock.recv(1 << 20)
                    if not data:
                        raise AssertionError("sender closed")
                    total += len(data)
            moved = total - counted
            return moved / ((now - counted_from) * 1000), moved, waits.seconds()
        finally:
            sock.close()
    finally:
        peer.close()


class Budgets(unittest.TestCase):
    def rate(self, measure, limit, body, least):
        """The rate measure(limit, body) finds, at most the limit plus 10%
        every time; measured again while it is below least and the machine
        starved the window. Skips the test when every try was starved."""
        for _ in range(TRIES):
            rate, moved, waited = measure(limit, body)
            print("%s, limit %.3f KB/s: moved %d bytes, %.3f KB/s, waited %s s for a processor" %
                  (measure.__name__, limit, moved, rate, "?" if waited is None else "%.2f" % waited),
                  file=sys.stderr)
            if limit:
                self.assertLessEqual(rate, limit * 1.10)
            if rate >= least or (waited is not None and waited < STARVED):
                self.assertGreaterEqual(rate, least)
                return rate
        self.skipTest("%s: %.3f KB/s, below %.3f, but in each of %d tries the machine kept the pool or this "
                      "test from a processor for more than %.2f s of %.0f s" % (measure.__name__, rate, least, TRIES,
                                                                                 STARVED, WINDOW))

    def test_download_limit(self):
        self.rate(download_rate, 200, 4000, 200 * 0.5)

    def test_upload_limit(self):
        self.rate(upload_rate, 200, 4000, 200 * 0.5)

    def test_upload_limit_of_1000_is_met_within_ten_percent(self):
        # A packet only partly sent within the budget is progress: the pass goes
        # on when the budget has grown again instead of sleeping it away.
        self.rate(upload_rate, 1000, 4000, 1000 * 0.9)
        self.rate(download_rate, 1000, 4000, 1000 * 0.9)

    def test_fractional_limits(self):
        self.rate(upload_rate, 0.5, 50, 0.5 * 0.5)
        self.rate(download_rate, 2.5, 60, 2.5 * 0.5)

    def test_unlimited_moves_as_fast_as_the_pass_allows(self):
        # far beyond the limited cases above
        down = self.rate(download_rate, 0, 64000, 2000)
        up = self.rate(upload_rate, 0, 64000, 2000)
        print("unlimited: download %.0f KB/s, upload %.0f KB/s" % (down, up), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
