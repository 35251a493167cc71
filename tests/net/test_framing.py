"""Packet framing end to end: an independent Python peer exchanges framed packets
with the program's socket pool (a door or an outgoing connection), which echoes
every packet it receives back whole."""

import os
import random
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framepeer_driver import FramePeer, closed_by_peer, dial, frame, read_packets  # noqa: E402

CAP = 8 * 1024 * 1024  # the largest length accepted
QUIET = 60  # seconds a stream may go without a byte before the test gives up


def body_of(n, seed):
    rnd = random.Random(seed)
    return bytes(rnd.getrandbits(8) for _ in range(n))


def big_body(n, seed):
    return (bytes([seed & 0xFF]) + bytes(range(256))) * (n // 257) + bytes(n % 257)


class DoorCase(unittest.TestCase):
    def setUp(self):
        self.peer = FramePeer("door")
        self.port = int(self.peer.expect("PORT").split()[1])
        self.sock = dial(self.port)

    def tearDown(self):
        self.sock.close()
        self.peer.close()


class FramingThroughTheDoor(DoorCase):
    def test_many_packets_in_one_write_come_back_in_order(self):
        packets = [(i % 256, body_of(i * 37 % 700, i)) for i in range(200)]
        self.sock.sendall(b"".join(frame(op, body) for op, body in packets))
        self.assertEqual(read_packets(self.sock, len(packets)), packets)

    def test_stream_trickled_one_byte_at_a_time(self):
        packets = [(0x01, b"hello"), (0x02, b""), (0x47, bytes(range(40)))]
        stream = b"".join(frame(op, body) for op, body in packets)
        for i in range(len(stream)):
            self.sock.send(stream[i:i + 1])
            time.sleep(0.004)
        self.assertEqual(read_packets(self.sock, len(packets)), packets)

    def test_split_at_every_byte_boundary(self):
        packets = [(0x10, b"abc"), (0x11, b"0123456789"), (0x12, b"")]
        stream = b"".join(frame(op, body) for op, body in packets)
        for cut in range(1, len(stream)):
            self.sock.sendall(stream[:cut])
            time.sleep(0.03)  # the first piece is read on its own
            self.sock.sendall(stream[cut:])
            self.assertEqual(read_packets(self.sock, len(packets)), packets, "cut %d" % cut)

    def test_packets_larger_than_one_read_arrive_whole(self):
        packets = [(0x20, big_body(1 << 20, 1)), (0x21, b"small"),
                   (0x22, big_body(3 << 20, 2)), (0x23, big_body(CAP - 1, 3))]
        stream = b"".join(frame(op, body) for op, body in packets)
        # Only a stream that stops fails: a loaded machine may move it slowly
        # (a time-out on the socket would bound the whole send).
        self.sock.settimeout(None)
        sender = threading.Thread(target=self.sock.sendall, args=(stream,))
        sender.start()
        try:
            got = read_packets(self.sock, len(packets), timeout=QUIET, quiet=True)
        finally:
            if sender.is_alive():
                self.sock.shutdown(socket.SHUT_RDWR)  # ends the send of a stream that stopped
            sender.join()
        self.assertEqual([op for op, _ in got], [0x20, 0x21, 0x22, 0x23])
        for (op, body), (gop, gbody) in zip(packets, got):
            self.assertEqual(len(gbody), len(body), "opcode %d" % op)
            self.assertEqual(gbody, body, "opcode %d" % op)


def peak_memory_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class UnreadAnswers(DoorCase):
    def test_a_peer_that_never_reads_gets_no_pile_of_answers(self):
        # Every packet is echoed; the peer keeps asking and reads nothing. Once
        # the answers waiting reach a megabyte its requests are no longer read
        # (its sends stall), or the connection closes: the program never holds
        # more than the cap and the socket buffers.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        ask = frame(0x31, b"a" * 4000) * 64
        sent = 0
        stalled = closed = False
        deadline = time.monotonic() + 40
        self.sock.settimeout(1.0)
        while time.monotonic() < deadline and sent < 200 * CAP:
            try:
                self.sock.send(ask)
                sent += len(ask)
            except socket.timeout:
                stalled = True
                break
            except OSError:
                closed = True
                break
            if self.peer.saw("CLOSED"):
                closed = True
                break
        peak = peak_memory_kb(self.peer.proc.pid) if self.peer.proc.poll() is None else 0
        print("stalled %s, closed %s after %d bytes asked; peak %d KB" % (stalled, closed, sent, peak),
              file=sys.stderr)
        self.assertTrue(stalled or closed)
        self.assertLess(sent, 100 * CAP)
        self.assertLess(peak, 64 * 1024)


class BrokenFramesDropTheConnection(unittest.TestCase):
    def test_bad_headers(self):
        cases = {
            "length 0": struct.pack("<BI", 0xE3, 0),
            "length above the cap": struct.pack("<BI", 0xE3, CAP + 1) + b"\x01" * 100,
            "length 4 GiB - 1": struct.pack("<BI", 0xE3, 0xFFFFFFFF),
            "wrong marker": struct.pack("<BI", 0xC5, 2) + b"\x01\x02",
        }
        for what, data in cases.items():
            with self.subTest(what):
                peer = FramePeer("door")
                try:
                    sock = dial(int(peer.expect("PORT").split()[1]))
                    # a good packet first: the connection works until the bad header
                    sock.sendall(frame(0x05, b"fine"))
                    self.assertEqual(read_packets(sock, 1), [(0x05, b"fine")])
                    sock.sendall(data)
                    self.assertTrue(closed_by_peer(sock), what)
                    peer.expect("CLOSED")
                    sock.close()
                finally:
                    self.assertEqual(peer.close(), 0)


class FramingThroughAnOutgoingConnection(unittest.TestCase):
    def test_connect_thread_hands_the_connection_to_the_pool(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        peer = FramePeer("connect", listener.getsockname()[1])
        try:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            peer.expect("CONNECTED")
            packets = [(i, bytes([i]) * (i * 101)) for i in range(1, 60)]
            sock.sendall(b"".join(frame(op, body) for op, body in packets))
            self.assertEqual(read_packets(sock, len(packets)), packets)
            sock.close()
            peer.expect("CLOSED")
        finally:
            listener.close()
            self.assertEqual(peer.close(), 0)


if __name__ == "__main__":
    unittest.main()
