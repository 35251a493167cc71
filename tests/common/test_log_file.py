"""log.txt and the console against text and floods from strangers, with the real
client on loopback.

A peer that has only said hello asks again and again, for ten seconds, for the
file list of a directory whose name holds CR, LF, ESC, BEL and a forged
"[ <date> ]: ..." line. log.txt stays within a few lines per minute for that
kind of line, the rest counted in one line; no byte of the forged text breaks
a line, and no control byte reaches the file. The control: the same peer's
first request is logged whole, and every request shows up in the count.

A peer that holds an upload slot and asks for parts of two shared files in
turn, for ALTERNATE_SECONDS, makes every request end one upload and start
another: log.txt keeps a few "Start Upload" and "End Upload" lines a minute,
the rest counted, and a line of the owner's own that comes later (a "Start
Download") is written.

A browsed file whose name holds "\\r", "\\r\\n" and ESC is downloaded: the
console's "Downloading:" line shows them as '?', so no line of the console
starts with the forged text; a plain name in the same list shows that the
download works.

Peer framing: 0xE3 | u32 little-endian length L (counting the opcode) | opcode | body.
Set LOG_FIGURES=1 to print the flood's figures."""

import os
import random
import re
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "download"))

from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, next_of, record, string  # noqa: E402
from tarnwick_harness import ENTER, HASHING_LINES, WELCOME, TarnwickTestCase, free_port  # noqa: E402
from pref_met import INT, NAME, PORT, STRING, VERSION, make_pref_met  # noqa: E402

sys.path.insert(0, HERE)
from md4ref import md4  # noqa: E402

ASK_SHARED_DIRS, ASK_SHARED_DIR_FILES, SHARED_DIR_LIST, SHARED_FILE_LIST = 0x5D, 0x5E, 0x5F, 0x60
PING, PONG = 0x62, 0x63
REQUEST_PARTS, SENDING_PART, SLOT_OPEN = 0x47, 0x46, 0x55
ALTERNATE_SECONDS = 20.0
UPLOAD_COUNT = re.compile(rb'\]: (\d+) more lines like "(?:Start|End) Upload: %s" left out')
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]
FLOOD_SECONDS = 10.0
FLOOD_LEAST = 1000  # requests that show the bound
FLOOD_MOST_SECONDS = 60.0
FORGED = b"d\r\n[ Thu Dec 10 03:15:08 2026 ]: FORGED\x1b[2J\x07\rFORGED"
# Lines a flood of one kind may add: the few kept ones, and the count.
REPEAT_LINES = 5
MOST_LOG_BYTES = 16 * 1024
LINE = re.compile(rb"^\[ [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} \]: ")
COUNT = re.compile(rb'\]: (\d+) more lines like "Sending Shared File List \(%s\): %s" left out')
FIGURES = os.environ.get("LOG_FIGURES") == "1"


def file_record(file_hash, name, size=1000):
    """A file record in its wire form: hash, u32 0, u16 0, tags (name and size)."""
    tags = b"\x02" + string(b"\x01") + string(name) + b"\x03" + string(b"\x02") + struct.pack("<I", size)
    return file_hash + struct.pack("<IHI", 0, 0, 2) + tags


def part_request(file_hash, start, end):
    return frame(bytes([REQUEST_PARTS]) + file_hash + struct.pack("<6I", start, 0, 0, end, 0, 0))


class LogFileTest(TarnwickTestCase):
    def client(self, files=None):
        """A client sharing the files (name -> bytes; one.bin of 100 bytes when none)."""
        port = free_port()
        work = self.private_dir()
        user = [(NAME, STRING, "target"), (PORT, INT, port), (VERSION, INT, 60)]
        with open(os.path.join(work, "pref.met"), "wb") as f:
            f.write(make_pref_met(0, port, bytes(range(16)), user, [("doorPort", INT, port)]))
        shared = os.path.join(work, "shared")
        os.makedirs(shared)
        for name, data in (files or {"one.bin": random.Random(3).randbytes(100)}).items():
            with open(os.path.join(shared, name), "wb") as f:
                f.write(data)
        with open(os.path.join(work, "share.dat"), "wb") as f:
            f.write(string(shared.encode()))
        t = self.start(workdir=work)
        t.port = port
        t.expect(WELCOME)
        t.expect(ENTER)
        t.expect(HASHING_LINES[1], timeout=60)
        return t

    def log(self, t):
        try:
            return t.read_file("log.txt")
        except FileNotFoundError:
            return b""

    def test_a_flood_of_file_list_requests_is_counted_not_written(self):
        t = self.client()
        s = socket.create_connection(("127.0.0.1", t.port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(frame(hello_payload(record(bytes([9] * 16), LOCALHOST_ID, 5009, name=b"flooder"), 5009)))
        frames = Frames(s)
        next_of(frames, {HELLO_ANSWER})

        # Control: the first request is logged with its directory, masked.
        ask = frame(bytes([ASK_SHARED_DIR_FILES]) + string(FORGED))
        s.sendall(ask + frame(bytes([PING])))
        next_of(frames, {PONG})
        first = self.log(t)
        self.assertIn(b"Sending Shared File List (d??[ Thu Dec 10 03:15:08 2026 ]: FORGED?[2J??FORGED): flooder",
                      first)
        before_bytes, before_lines = len(first), first.count(b"\n")

        # The flood: the client answers nothing for an unknown directory, so the
        # peer sends as fast as the client reads.
        burst = ask * 500
        sent = 1
        began = time.monotonic()
        # A loaded machine may read the flood slowly: it goes on until it is
        # big enough to show the bound, within a minute.
        while time.monotonic() - began < FLOOD_SECONDS or sent <= FLOOD_LEAST:
            if time.monotonic() - began > FLOOD_MOST_SECONDS:
                self.skipTest("the machine read only %d requests in %.0f s: too few to show the bound"
                              % (sent, FLOOD_MOST_SECONDS))
            s.sendall(burst)
            sent += 500
        # Every request has been read once the ping after them is answered.
        s.sendall(frame(bytes([PING])))
        next_of(frames, {PONG}, timeout=120)
        during = self.log(t)
        grown_bytes, grown_lines = len(during) - before_bytes, during.count(b"\n") - before_lines
        if FIGURES:
            print("\n%d requests in %.0f s: log.txt grew by %d bytes, %d lines" % (
                sent, FLOOD_SECONDS, grown_bytes, grown_lines), file=sys.stderr)
        self.assertLessEqual(grown_bytes, MOST_LOG_BYTES)
        # The kept lines and the count of each minute the flood and its reading took.
        self.assertLessEqual(grown_lines, 3 * (REPEAT_LINES + 1))

        # At the end the left-out requests are counted: every one is accounted for.
        s.close()
        self.assertEqual(t.quit(), 0)
        final = self.log(t)
        kept = final.count(b"]: Sending Shared File List (")
        counted = sum(int(n) for n in COUNT.findall(final))
        self.assertEqual(kept + counted, sent)
        # One line per event, each with its stamp; no control byte in the file.
        for line in final.split(b"\n")[:-1]:
            self.assertRegex(line, LINE)
        self.assertNotRegex(final, rb"[\x00-\x09\x0b-\x1f\x7f]")
        self.assertNotRegex(final, rb"(^|\n)FORGED")

    def test_a_peer_alternating_part_requests_leaves_the_log_bounded_and_open(self):
        files = {"one.bin": random.Random(4).randbytes(5000), "two.bin": random.Random(5).randbytes(5000)}
        hashes = [md4(files["one.bin"]), md4(files["two.bin"])]
        t = self.client(files)
        s = socket.create_connection(("127.0.0.1", t.port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(frame(hello_payload(record(bytes([7] * 16), LOCALHOST_ID, 5007, name=b"alternator"), 5007)))
        frames = Frames(s)
        next_of(frames, {HELLO_ANSWER})
        s.sendall(part_request(hashes[0], 0, 100))
        next_of(frames, {SLOT_OPEN})
        before = len(self.log(t))

        # Batches of requests for the two files in turn, each batch followed by
        # a ping, whose answer says the client has read the batch.
        asked = 0
        began = time.monotonic()
        while time.monotonic() - began < ALTERNATE_SECONDS:
            s.sendall(b"".join(part_request(hashes[(asked + i) % 2], 0, 100) for i in range(50)) + frame(bytes([PING])))
            asked += 50
            next_of(frames, {PONG}, timeout=120)
        during = self.log(t)
        if FIGURES:
            print("\n%d alternating requests in %.0f s: log.txt grew by %d bytes" % (
                asked, ALTERNATE_SECONDS, len(during) - before), file=sys.stderr)
        self.assertLessEqual(len(during) - before, MOST_LOG_BYTES)

        # A line of the owner's own is written after it.
        m = t.mark()
        t.line("dllink trwk://|file|later.bin|1000|%s|" % ("AB" * 16))
        t.expect("Downloading: later.bin", start=m)
        end = time.monotonic() + 30
        while b"Start Download: later.bin" not in self.log(t):
            self.assertLess(time.monotonic(), end, "the owner's line was not written")
            t.drain(0.2)

        s.close()
        self.assertEqual(t.quit(), 0)
        final = self.log(t)
        # The uploads were logged (a few) and counted (the rest).
        self.assertIn(b"]: Start Upload: ", final)
        counted = sum(int(n) for n in UPLOAD_COUNT.findall(final))
        if counted == 0:
            self.skipTest("%d requests in %.0f s started too few uploads to show the bound" % (asked, ALTERNATE_SECONDS))

    def test_a_browsed_file_name_cannot_forge_console_lines(self):
        t = self.client()
        t.command("verbose", drop=HASHING_LINES)
        s = socket.create_connection(("127.0.0.1", t.port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(frame(hello_payload(record(bytes([8] * 16), LOCALHOST_ID, 5008, name=b"lister"), 5008)))
        frames = Frames(s)
        next_of(frames, {HELLO_ANSWER})
        self.assertIn("lister", t.command("vp", drop=HASHING_LINES))
        self.assertIn("added friend.", t.command("afr 1", drop=HASHING_LINES))
        t.line("gfr 1")
        next_of(frames, {ASK_SHARED_DIRS}, timeout=10)
        s.sendall(frame(bytes([SHARED_DIR_LIST]) + struct.pack("<I", 1) + string(b"music")))
        t.wait_for("gfr 1", "1 directories:", 10)
        t.line("gfr 1 1")
        next_of(frames, {ASK_SHARED_DIR_FILES}, timeout=10)
        files = (struct.pack("<I", 2) + file_record(bytes(range(16)), b"plain.bin")
                 + file_record(bytes(range(16, 32)), b"x\rFORGED\r\nFORGED\x1b[2J"))
        s.sendall(frame(bytes([SHARED_FILE_LIST]) + string(b"music") + files))
        t.wait_for("gfr 1 1", "2 files:", 10)

        # Control: the plain name is shown as it is.
        m = t.mark()
        t.line("gfr 1 1 1")
        t.expect("Downloading: plain.bin", start=m)
        m = t.mark()
        t.line("gfr 1 1 2")
        t.expect("Downloading: x?FORGED??FORGED?[2J", start=m)
        t.expect("> ", start=m)
        self.assertNotRegex(t.buffer, rb"[\r\n]FORGED")
        self.assertNotIn(b"\x1b[2J", t.buffer)
        s.close()
        self.assertEqual(t.quit(), 0)
        self.assertIn(b"Start Download: x?FORGED??FORGED?[2J", self.log(t))

if __name__ == "__main__":
    unittest.main()
