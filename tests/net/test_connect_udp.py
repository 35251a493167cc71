"""Connect threads and the datagram annex end to end, against Python peers on
127.0.0.1: refused and unanswered connects end as failures (the latter after
8000 ms); datagrams go out framed E3|opcode|body; replies without the marker are
dropped; ICMP errors from a closed port are drained without output."""

import os
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framepeer_driver import FramePeer  # noqa: E402
from loopback import closed_port  # noqa: E402


class ConnectThreads(unittest.TestCase):
    def test_refused_connect_fails_at_once(self):
        start = time.monotonic()
        peer = FramePeer("connect", closed_port())
        try:
            peer.expect("FAILED", timeout=60)
            # Well before the 8000 ms an unanswered connect waits, the tool's
            # start on a loaded machine counted in.
            self.assertLess(time.monotonic() - start, 7)
        finally:
            self.assertEqual(peer.close(), 0)
        self.assertNotIn("CONNECTED", peer.all)

    def test_unanswered_connect_fails_after_8000_ms(self):
        # A listener whose accept queue is full: new connects get no answer.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = []
        for _ in range(3):
            f = socket.socket()
            f.setblocking(False)
            try:
                f.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            fillers.append(f)
        # The first filler's handshake fills the accept queue (backlog 0).
        self.assertTrue(select.select([], [fillers[0]], [], 30)[1], "the first filler never connected")
        try:
            start = time.monotonic()
            peer = FramePeer("connect", port)
            try:
                peer.expect("FAILED", timeout=60)
                took = time.monotonic() - start
                self.assertGreaterEqual(took, 7.9)
                # The wait, not the system's much longer connect time-out, ends it.
                self.assertLess(took, 30)
            finally:
                self.assertEqual(peer.close(), 0)
        finally:
            for f in fillers:
                f.close()
            listener.close()


class DatagramAnnex(unittest.TestCase):
    def test_datagrams_out_and_back(self):
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(("127.0.0.1", 0))
        server.settimeout(5)
        count = 20
        peer = FramePeer("udp", server.getsockname()[1], count, "--closed", closed_port())
        try:
            got = []
            sender = None
            while len(got) < count:
                data, sender = server.recvfrom(4096)
                got.append(data)
            self.assertEqual(got, [b"\xE3" + bytes([i]) + b"datagram %d" % i for i in range(count)])
            # the datagrams to the closed port between them change nothing

            server.sendto(b"\xC5\x01 not ours", sender)
            server.sendto(b"", sender)
            server.sendto(b"\xE3\x07reply", sender)
            self.assertEqual(peer.expect("DGRAM", timeout=60), "DGRAM 7 reply")
            time.sleep(0.3)
        finally:
            self.assertEqual(peer.close(), 0)
            server.close()
        # nothing but the accepted reply: no error lines from the ICMP errors
        self.assertEqual(peer.all, ["DGRAM 7 reply"])


if __name__ == "__main__":
    unittest.main()
