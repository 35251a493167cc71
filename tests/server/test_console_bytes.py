"""Texts from an index server shown on the real client's console: 8-bit terminal
controls (0x9B starts a command on many terminals, 0x85 is a line break), the
same written as UTF-8 (U+009B, U+0085) and bytes that are no UTF-8 at all
(FF FE) in a server message, the server's name and search-result names are each
shown as '?', while plain UTF-8 text is shown as it came."""

import struct
import unittest

from index_server import IndexServer, file_list, server_record, string
from tarnwick_harness import HASHING_LINES, TarnwickTestCase

CLIENT_ID = 0x0A0B0C0D
RAW = b"raw\x9b" b"2J\x85end"
UTF8 = b"utf\xc2\x9b" b"2J\xc2\x85end"
NOT_UTF8 = b"\xff\xfeswapped"
FORBIDDEN = (b"\x9b", b"\x85", b"\xff", b"\xfe")


class ConsoleBytesTest(TarnwickTestCase):
    def test_8bit_controls_and_malformed_utf8_show_as_question_marks(self):
        srv = IndexServer()
        self.addCleanup(srv.close)
        t = self.start_console(args=["lines 3000"])
        t.command("n 127.0.0.1 %d" % srv.port, drop=HASHING_LINES)
        m = t.mark()
        t.line("c 1")
        self.assertTrue(srv.accepted.wait(10), t.output)
        srv.next_frame(0x01)
        srv.send(0x41, server_record(b"srv\x9b" b"31m\xc2\x85" b"x\xff"))
        srv.send(0x40, struct.pack("<I", CLIENT_ID))
        srv.next_frame(0x14)
        t.expect("> ", start=m)
        for text in (RAW, UTF8, NOT_UTF8, "caf\u00e9 \u20ac".encode()):
            srv.send(0x38, string(text))
        t.expect("caf\u00e9 \u20ac\n", start=m)

        t.command("s anything", drop=HASHING_LINES)
        srv.next_frame(0x16)
        names = [RAW + b".mp3", UTF8 + b".mp3", NOT_UTF8 + b".mp3"]
        srv.send(0x33, file_list([(n, 100 + i, bytes([i + 1] * 16)) for i, n in enumerate(names)]) + b"\x00")
        shown = t.wait_for("vr", "swapped.mp3")

        start = t.buffer.find(b"Connecting to")
        raw = t.buffer[start:]
        for byte in FORBIDDEN:
            self.assertNotIn(byte, raw)
        text = t.output
        self.assertIn("srv?31m?x?", text)
        self.assertIn("raw?2J?end\n", text)
        self.assertIn("utf?2J?end\n", text)
        self.assertIn("??swapped\n", text)
        for name in ("raw?2J?end.mp3", "utf?2J?end.mp3", "??swapped.mp3"):
            self.assertIn(name, shown)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
