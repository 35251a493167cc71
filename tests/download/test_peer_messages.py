"""The client-to-client messages end to end: a peer written here (framing and
hello from peer_wire.py) talks to the real client, which shares one small file,
and checks the answers byte for byte: ping, the file status of a complete file
(an empty map with its one unused byte), the remote file name, the hash-set
answer, the directory and file lists of browsing, the silence or refusal for
unknown files, and the closing of a connection whose block runs backwards.

Packet framing: 0xE3 | u32 little-endian length L (counting the opcode) | opcode | body."""

import os
import random
import shutil
import socket
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "core"))

from md4ref import md4  # noqa: E402
from loopback import closed_by_peer  # noqa: E402
from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, record  # noqa: E402
from tarnwick_harness import TarnwickTestCase, free_port  # noqa: E402
from test_pref_met import INT, NAME, PORT, STRING, VERSION, make_pref_met  # noqa: E402

DONE = "Done loading shared files."
SENDING_PART, NO_SUCH_FILE = 0x46, 0x48
SET_REQUESTED_FILE, FILE_STATUS = 0x4F, 0x50
REQUEST_FILE_NAME, FILE_NAME, CONNECT_TO = 0x58, 0x59, 0x5A
ASK_SHARED_DIRS, ASK_SHARED_DIR_FILES, SHARED_DIR_LIST, SHARED_FILE_LIST = 0x5D, 0x5E, 0x5F, 0x60
PING, PONG = 0x62, 0x63
HASHSET_EX_ANSWER, HASHSET_EX_REQUEST = 0x68, 0x69
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]
SIZE = 50000


def text(value):
    data = value.encode()
    return struct.pack("<H", len(data)) + data


class PeerMessagesTest(TarnwickTestCase):
    def setUp(self):
        self.port = free_port()
        self.workdir = tempfile.mkdtemp(prefix="tarnwick-messages-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.shared = os.path.join(self.workdir, "shared")
        os.makedirs(self.shared)
        content = random.Random(5).randbytes(SIZE)
        with open(os.path.join(self.shared, "note.bin"), "wb") as f:
            f.write(content)
        self.file_hash = md4(content)
        user = [(NAME, STRING, "answerer"), (PORT, INT, self.port), (VERSION, INT, 60)]
        with open(os.path.join(self.workdir, "pref.met"), "wb") as f:
            f.write(make_pref_met(0, self.port, bytes(range(16)), user, [("doorPort", INT, self.port)]))
        with open(os.path.join(self.workdir, "share.dat"), "wb") as f:
            f.write(text(self.shared))

    def connect_peer(self, n):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(frame(hello_payload(record(bytes([n] * 16), LOCALHOST_ID, 4662 + n), 4662 + n)))
        frames = Frames(s)
        self.assertEqual(frames.next()[0], HELLO_ANSWER)
        return s, frames

    def exchange(self, s, frames, payload):
        """Sends the message, then a ping; returns what came before the pong."""
        s.sendall(frame(payload) + frame(bytes([PING])))
        got = []
        while True:
            answer = frames.next()
            if answer == bytes([PONG]):
                return got
            got.append(answer)

    def test_answers_about_shared_files_and_directories(self):
        t = self.start(workdir=self.workdir)
        t.expect(DONE, timeout=60)
        s, frames = self.connect_peer(3)
        unknown = bytes(range(100, 116))

        # A pong out of turn is taken and answers nothing.
        self.assertEqual(self.exchange(s, frames, bytes([PONG])), [])
        # A complete file: an empty map and its unused byte, 20 bytes after the length.
        got = self.exchange(s, frames, bytes([SET_REQUESTED_FILE]) + self.file_hash)
        self.assertEqual(got, [bytes([FILE_STATUS]) + self.file_hash + b"\0\0" + got[0][-1:]])
        self.assertEqual(len(got[0]), 20)
        self.assertEqual(self.exchange(s, frames, bytes([SET_REQUESTED_FILE]) + unknown),
                         [bytes([NO_SUCH_FILE]) + unknown])

        self.assertEqual(self.exchange(s, frames, bytes([REQUEST_FILE_NAME]) + self.file_hash),
                         [bytes([FILE_NAME]) + self.file_hash + text("note.bin")])
        self.assertEqual(self.exchange(s, frames, bytes([REQUEST_FILE_NAME]) + unknown), [])

        # One part and one crumb: the hash-set block is empty.
        self.assertEqual(self.exchange(s, frames, bytes([HASHSET_EX_REQUEST]) + self.file_hash),
                         [bytes([HASHSET_EX_ANSWER]) + self.file_hash])
        self.assertEqual(self.exchange(s, frames, bytes([HASHSET_EX_REQUEST]) + unknown),
                         [bytes([NO_SUCH_FILE]) + unknown])

        # Browsing: everybody may by default; only directories with files are listed.
        got = self.exchange(s, frames, bytes([ASK_SHARED_DIRS]))
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0][0], SHARED_DIR_LIST)
        (count,) = struct.unpack_from("<I", got[0], 1)
        names, at = [], 5
        for _ in range(count):
            (n,) = struct.unpack_from("<H", got[0], at)
            names.append(got[0][at + 2:at + 2 + n].decode())
            at += 2 + n
        self.assertEqual(at, len(got[0]))
        self.assertIn(self.shared, [name.rstrip("/") for name in names])
        self.assertNotIn("!Incomplete Files", names)

        listed = next(name for name in names if name.rstrip("/") == self.shared)
        got = self.exchange(s, frames, bytes([ASK_SHARED_DIR_FILES]) + text(listed))
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0][0], SHARED_FILE_LIST)
        self.assertEqual(got[0][1:3 + len(listed.encode())], text(listed))
        self.assertIn(b"note.bin", got[0])
        self.assertIn(self.file_hash, got[0])
        self.assertNotIn(self.shared.encode() + b"/note.bin", got[0])  # no local path goes out
        self.assertEqual(self.exchange(s, frames, bytes([ASK_SHARED_DIR_FILES]) + text("/nowhere")), [])

        # A low ID can't be dialled; a map for a file we don't download is ignored.
        self.assertEqual(self.exchange(s, frames, bytes([CONNECT_TO]) + struct.pack("<IH", 5, 4662)), [])
        self.assertEqual(self.exchange(s, frames, bytes([FILE_STATUS]) + unknown + struct.pack("<H", 7) + b"\0"), [])

        # A block that runs backwards ends the connection; a second peer is still served.
        s.sendall(frame(bytes([SENDING_PART]) + unknown + struct.pack("<II", 10, 5)))
        self.assertTrue(closed_by_peer(s, timeout=10.0))
        s2, frames2 = self.connect_peer(4)
        self.assertEqual(self.exchange(s2, frames2, bytes([0x63])), [])
        s2.close()
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
