"""Bandwidth budgets end to end: with a limit set, the bytes the socket pool moves
over 5 s on loopback stay within 10% above the limit and reach at least half of
it (a limit of 1000 KB/s within 10% either way); fractional limits work; without
a limit the pass moves much more."""

import os
import select
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framepeer_driver import FramePeer, dial, frame  # noqa: E402

WINDOW = 5.0   # seconds measured
WARMUP = 1.0   # seconds before measuring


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
    """Body bytes per ms the pool reads from a peer that floods it."""
    args = ["door", "--sink"] + (["--down", limit] if limit else []) + list(extra)
    peer = FramePeer(*args)
    try:
        sock = dial(int(peer.expect("PORT").split()[1]))
        flood = Flood(sock, body)
        try:
            time.sleep(WARMUP)
            count0, ms0 = peer.counter("RX")
            while True:
                count1, ms1 = peer.counter("RX")
                if ms1 - ms0 >= WINDOW * 1000:
                    break
        finally:
            flood.end()
            sock.close()
        return (count1 - count0) / (ms1 - ms0), count1 - count0
    finally:
        peer.close()


def upload_rate(limit, body):
    """Bytes per ms a peer receives from a pool that sends without pause."""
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
                if counted_from is not None and now - counted_from >= WINDOW:
                    break
                if select.select([sock], [], [], 0.05)[0]:
                    data = sock.recv(1 << 20)
                    if not data:
                        raise AssertionError("sender closed")
                    total += len(data)
            moved = total - counted
            return moved / ((now - counted_from) * 1000), moved
        finally:
            sock.close()
    finally:
        peer.close()


class Budgets(unittest.TestCase):
    def check_limited(self, rate, moved, limit):
        print("limit %.3f KB/s: moved %d bytes, %.3f KB/s" % (limit, moved, rate), file=sys.stderr)
        self.assertLessEqual(rate, limit * 1.10)
        self.assertGreaterEqual(rate, limit * 0.5)

    def test_download_limit(self):
        rate, moved = download_rate(200, 4000)
        self.check_limited(rate, moved, 200)

    def test_upload_limit(self):
        rate, moved = upload_rate(200, 4000)
        self.check_limited(rate, moved, 200)

    def test_upload_limit_of_1000_is_met_within_ten_percent(self):
        # A packet only partly sent within the budget is progress: the pass goes
        # on when the budget has grown again instead of sleeping it away.
        rate, moved = upload_rate(1000, 4000)
        self.check_limited(rate, moved, 1000)
        self.assertGreaterEqual(rate, 1000 * 0.9)
        rate, moved = download_rate(1000, 4000)
        self.check_limited(rate, moved, 1000)
        self.assertGreaterEqual(rate, 1000 * 0.9)

    def test_fractional_limits(self):
        rate, moved = upload_rate(0.5, 50)
        self.check_limited(rate, moved, 0.5)
        rate, moved = download_rate(2.5, 60)
        self.check_limited(rate, moved, 2.5)

    def test_unlimited_moves_as_fast_as_the_pass_allows(self):
        down, moved = download_rate(0, 64000)
        up, sent = upload_rate(0, 64000)
        print("unlimited: download %.0f KB/s, upload %.0f KB/s" % (down, up), file=sys.stderr)
        # far beyond the limited cases above, even on a loaded machine
        self.assertGreater(down, 2000)
        self.assertGreater(up, 2000)


if __name__ == "__main__":
    unittest.main()
