"""Part files are opened on demand and only a few stay open: the real client,
run with a low limit of file descriptors (prlimit), downloads three files of
nearly 4 GB from three peers written here (serving_peer.py), which send zeros
for whatever is asked. Each download writes into dozens of parts, more part
files than the limit allows to keep open together; the client never reports
"Couldn't create Temp File", its descriptors stay well below the limit, and a
new peer still gets its hello answered."""

import os
import shutil
import socket
import time
import unittest

from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, next_of, record
from serving_peer import LOCALHOST_ID, PING, PONG, ServingPeer
from tarnwick_harness import BIN, ENTER, WELCOME, TarnwickTestCase, free_port

SIZE = 4000000000   # below 2^32 bytes: 412 parts
LIMIT = 96          # descriptors the client may hold
PARTS_EACH = 45     # distinct parts each peer sends into: 135 in all


class PartFileLimitTest(TarnwickTestCase):
    def test_many_part_files_under_a_low_descriptor_limit(self):
        prlimit = shutil.which("prlimit")
        if not prlimit:
            self.skipTest("prlimit is not installed")
        port = free_port()
        t = self.start(args=["--nofile=%d:%d" % (LIMIT, LIMIT), BIN, "port %d" % port], binary=prlimit)
        t.expect(WELCOME)
        t.expect(ENTER)
        t.expect("> ")
        peers = []
        for n in range(3):
            file_hash = bytes([0x40 + n] * 16)
            name = "big%d.bin" % n
            m = t.mark()
            t.line("dllink trwk://|file|%s|%d|%s|" % (name, SIZE, file_hash.hex().upper()))
            t.expect("Downloading: " + name, start=m)
            peer = ServingPeer(port, 30 + n, file_hash, name.encode(), lambda a, b: bytes(b - a),
                               part_limit=PARTS_EACH)
            self.addCleanup(peer.close)
            peer.start()
            peers.append(peer)

        end = time.monotonic() + 45
        while time.monotonic() < end:
            if all(len(p.parts) >= PARTS_EACH and not p.pending for p in peers):
                break
            self.assertTrue(all(p.error is None for p in peers), [p.error for p in peers])
            t.drain(0.3)
        self.assertTrue(all(len(p.parts) >= PARTS_EACH for p in peers), [len(p.parts) for p in peers])
        t.drain(1)
        # Each download wrote into its parts: the part files are there.
        written = 0
        for n in range(3):
            folder = t.path("temp", "big%d.bin" % n)
            written += len([f for f in os.listdir(folder) if f.endswith(".part")])
        self.assertGreater(written, LIMIT)
        self.assertNotIn("Couldn't create Temp File", t.output)
        self.assertLess(len(os.listdir("/proc/%d/fd" % t.proc.pid)), LIMIT // 2)

        # A new peer is still answered.
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(frame(hello_payload(record(bytes([9] * 16), LOCALHOST_ID, 7009, pr=False), 7009)))
        frames = Frames(s)
        self.assertEqual(next_of(frames, {HELLO_ANSWER})[0], HELLO_ANSWER)
        s.sendall(frame(bytes([PING])))
        self.assertEqual(next_of(frames, {PONG}), bytes([PONG]))
        s.close()
        for p in peers:
            p.close()
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
