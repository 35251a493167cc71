"""An upload of a download that completes while it runs goes on from the file
the completion wrote. The incoming directory already holds another
"clash.bin" (of the same size), so the finished download is stored as
"2_clash.bin"; a peer being served the download's first part keeps receiving
the download's own bytes, before and after the completion, never the other
file's.

The download is resumed from a seeded temp record (its first part complete, a
gap in the second); a serving peer (tests/download/serving_peer.py) sends the
gap once the upload runs. The upload limit keeps the upload running across the
completion."""

import os
import random
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "core"))
sys.path.insert(0, os.path.join(HERE, "..", "download"))

from part_records import Hashes, seed_single_layout  # noqa: E402
from peer_wire import HELLO_ANSWER, frame, hello_payload, record  # noqa: E402
from serving_peer import LOCALHOST_ID, ServingPeer  # noqa: E402
from tarnwick_harness import HASHING_LINES, TarnwickTestCase  # noqa: E402

PART = 9728000
SIZE = PART + 200000
GAP = (PART + 50000, PART + 150000)
SENDING_PART, REQUEST_PARTS, NO_SUCH_FILE, SLOT_OPEN = 0x46, 0x47, 0x48, 0x55


class Reader:
    """The downloading peer: asks for the first part and reads slowly."""

    def __init__(self, port, file_hash):
        self.file_hash = file_hash
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(frame(hello_payload(record(bytes([0x5A] * 16), LOCALHOST_ID, 4670), 4670)))
        self.buffer = b""
        self.blocks = []

    def ask(self):
        self.sock.sendall(frame(bytes([REQUEST_PARTS]) + self.file_hash + struct.pack("<6I", 0, 0, 0, PART, 0, 0)))

    def next(self):
        """The next (opcode, body), reading as little as needed."""
        while True:
            if len(self.buffer) >= 5:
                length = struct.unpack_from("<I", self.buffer, 1)[0]
                if len(self.buffer) >= 5 + length:
                    payload = self.buffer[5:5 + length]
                    self.buffer = self.buffer[5 + length:]
                    return payload[0], payload[1:]
            data = self.sock.recv(16384)
            if not data:
                raise AssertionError("connection ended")
            self.buffer += data

    def block(self):
        """The next data block (start, bytes); None for "no such file". A slot
        offered later (the part was not shared yet when it asked, so it was
        queued) is taken by asking again, as a downloader does."""
        while True:
            opcode, body = self.next()
            if opcode == NO_SUCH_FILE:
                return None
            if opcode == SLOT_OPEN:
                self.ask()
                continue
            if opcode == SENDING_PART and body[:16] == self.file_hash:
                start, end = struct.unpack_from("<II", body, 16)
                self.blocks.append((start, end))
                return start, body[24:]


class NameClashUploadTest(TarnwickTestCase):
    def test_a_running_upload_follows_the_renamed_file(self):
        workdir = self.private_dir()
        data = random.Random(91).randbytes(SIZE)
        hashes = Hashes(data)
        seeded = data[:GAP[0]] + bytes(GAP[1] - GAP[0]) + data[GAP[1]:]
        seed_single_layout(os.path.join(workdir, "temp"), 6, "clash.bin", seeded, hashes, gaps=[GAP])
        incoming = os.path.join(workdir, "incoming")
        os.makedirs(incoming)
        with open(os.path.join(incoming, "clash.bin"), "wb") as f:
            f.write(random.Random(92).randbytes(SIZE))

        t = self.start_console(workdir=workdir)
        t.command("dumax 0 1000", drop=HASHING_LINES)
        # Served once the resumed download's first part is verified and shared.
        reader = Reader(t.peer_port, hashes.file)
        self.addCleanup(reader.sock.close)
        end = time.monotonic() + 30
        first = None
        while first is None and time.monotonic() < end:
            reader.ask()
            first = reader.block()
            if first is None:
                t.drain(0.5)
        self.assertIsNotNone(first, t.output[-2000:])
        received = [first]
        while sum(len(b) for _, b in received) < 300000:
            received.append(reader.block())

        peer = ServingPeer(t.peer_port, 12, hashes.file, b"clash.bin", lambda a, b: data[a:b])
        self.addCleanup(peer.close)
        peer.start()
        renamed = os.path.join(incoming, "2_clash.bin")
        end = time.monotonic() + 30
        while not os.path.exists(renamed) and time.monotonic() < end:
            received.append(reader.block())
        self.assertTrue(os.path.exists(renamed), t.output[-2000:])
        # Another 1.5 MB after the move, while the upload still runs.
        after = sum(len(b) for _, b in received)
        while sum(len(b) for _, b in received) < after + 1500000:
            received.append(reader.block())
        for start, block in received:
            self.assertTrue(block == data[start:start + len(block)], "bytes at %d are not the download's" % start)
        self.assertLess(received[-1][0] + len(received[-1][1]), PART)
        with open(renamed, "rb") as f:
            self.assertTrue(f.read() == data)
        self.assertIsNone(peer.error)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
