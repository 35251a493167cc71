"""A peer written here, that follows the peer protocol as written, asks the
real client for a slot for a second file while the client serves it a first
file on the slot it holds. To such a peer a queue rank of 0 means that it has
no place: the client must open the slot to it again (ICLT_SLOT_OPEN) or queue
it with a real rank, and then serve the second file. Every byte that arrives
is checked against the files.

The peer side (framing, hello) comes from tests/download/peer_wire.py and the
file hashes from the reference MD4 in tests/common."""

import os
import random
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "download"))

from md4ref import md4  # noqa: E402
import peer_wire  # noqa: E402
from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, record  # noqa: E402
from tarnwick_harness import TarnwickTestCase  # noqa: E402
from test_upload import DONE, LOCALHOST_ID, NO_SLOT, QUEUE_RANK, SENDING_PART, SLOT_OPEN, part_request, \
    prepare_uploader  # noqa: E402

SLOT_REQUEST = 0x54
FIRST = 3000000   # one part, larger than the socket buffers hold
SECOND = 200000
# The client's largest block with its head, and then some: no packet is larger.
peer_wire.MAX_PAYLOAD = 300 * 1024
# KB/s the client may send, so that the first upload still runs when the
# second slot request arrives.
UPLOAD_LIMIT = 100
WAIT = 60.0


class ProtocolPeer:
    """The downloading side of the peer protocol, as written: a slot request is
    answered by a queue rank (a place in the queue, 0 meaning none) or by the
    slot itself; once the slot is open, part requests name the file."""

    def __init__(self, test, port):
        self.test = test
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        test.addCleanup(self.sock.close)
        self.frames = Frames(self.sock)
        self.files = {}      # hash -> bytes, to check what arrives
        self.received = {}   # hash -> bytes received
        self.sock.sendall(frame(hello_payload(record(bytes([9] * 16), LOCALHOST_ID, 4662), 4662)))
        self.until({HELLO_ANSWER})

    def payload(self, deadline):
        return self.frames.next(timeout=max(0.1, deadline - time.monotonic()))

    def until(self, opcodes):
        """Reads until a packet with one of the opcodes; data blocks on the way
        are checked and counted."""
        deadline = time.monotonic() + WAIT
        while True:
            body = self.payload(deadline)
            if body[0] == SENDING_PART:
                self.block(body)
            if body[0] in opcodes:
                return body

    def block(self, body):
        file_hash = body[1:17]
        start, end = struct.unpack_from("<II", body, 17)
        content = self.files.get(file_hash)
        self.test.assertIsNotNone(content, "a block of a file not asked for")
        self.test.assertEqual(body[25:], content[start:end])
        self.received[file_hash] = self.received.get(file_hash, 0) + end - start

    def ask_slot(self, file_hash):
        """Asks for a slot: True once it is open; a rank of 0 fails, a real rank waits."""
        self.sock.sendall(frame(bytes([SLOT_REQUEST]) + file_hash))
        while True:
            body = self.until({SLOT_OPEN, QUEUE_RANK, NO_SLOT})
            if body[0] == SLOT_OPEN:
                return
            if body[0] == QUEUE_RANK:
                rank = struct.unpack_from("<I", body, 1)[0]
                self.test.assertNotEqual(rank, 0, "ranked 0: no place in the queue, nothing to wait for")

    def ask_parts(self, file_hash, content, size):
        self.files[file_hash] = content
        self.sock.sendall(part_request(file_hash, [(0, size)]))

    def receive(self, file_hash, size):
        deadline = time.monotonic() + WAIT
        while self.received.get(file_hash, 0) < size:
            body = self.payload(deadline)
            if body[0] == SENDING_PART:
                self.block(body)


class SecondFileOnHeldSlotTest(TarnwickTestCase):
    def setUp(self):
        prepare_uploader(self, "tarnwick-heldslot-", "first.bin", random.Random(81).randbytes(FIRST))
        self.second = random.Random(82).randbytes(SECOND)
        with open(os.path.join(self.workdir, "shared", "second.bin"), "wb") as f:
            f.write(self.second)

    def test_a_second_file_is_served_on_the_slot_held(self):
        t = self.start(workdir=self.workdir)
        t.expect(DONE, timeout=60)
        t.command("dumax 0 %d" % UPLOAD_LIMIT)
        peer = ProtocolPeer(self, self.port)
        first, second = self.file_hash, md4(self.second)

        peer.ask_slot(first)
        peer.ask_parts(first, self.content, FIRST)
        peer.until({SENDING_PART})
        # The first file is on its way when the second is asked for.
        self.assertLess(peer.received[first], FIRST)
        peer.ask_slot(second)
        self.assertLess(peer.received[first], FIRST, "the first upload ended before the answer")
        peer.ask_parts(second, self.second, SECOND)
        peer.receive(second, SECOND)
        self.assertEqual(peer.received[second], SECOND)

        self.assertEqual(t.quit(), 0)
        log = t.read_file("log.txt").decode("utf-8", "replace")
        self.assertIn("Start Upload: second.bin", log)


if __name__ == "__main__":
    unittest.main()
