""""glist URL" against a small web server written here (standard library only):
a served server.met is fetched and merged; a missing page, a refused port, an
oversized body, a stale file left from an earlier fetch and bodies that are no
server list (an HTML page, an empty body, a count beyond the body, a list cut
short) each give "Problem getting list." and leave the server list as it was;
"tempServer.met" never stays behind. The fetch runs on its own thread: against
a server that trickles, commands answer meanwhile and SIGTERM ends it at once."""

import http.server
import os
import re
import signal
import socket
import struct
import threading
import time
import unittest

from tarnwick_harness import HASHING_LINES, TarnwickTestCase, free_port

MAX_BODY = 4 * 1024 * 1024
TRICKLE = 5.0


def server_met(entries):
    """The disk form of a server list: 0x0E, u32 count, then each entry's IPv4,
    u16 port and tags (a Name)."""
    out = bytes([0x0E]) + struct.pack("<I", len(entries))
    for ip, port, name in entries:
        data = name.encode()
        tag = bytes([2]) + struct.pack("<H", 1) + b"\x01" + struct.pack("<H", len(data)) + data
        out += socket.inet_aton(ip) + struct.pack("<H", port) + struct.pack("<I", 1) + tag
    return out


RESULT = re.compile(r"(Got server list\.|Problem getting list\.)\n")


class Pages(http.server.BaseHTTPRequestHandler):
    pages = {}

    def do_GET(self):
        body = self.pages.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def listed_servers(listing):
    """The name of each listed server and its address line, in order."""
    return [line.strip() if line.startswith("\t") else line.split("\t")[0]
            for line in listing.splitlines() if line.startswith(("(", "\t"))]


class GetServerListTest(TarnwickTestCase):
    def setUp(self):
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        self.http.daemon_threads = True
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.addCleanup(self.http.server_close)
        self.addCleanup(self.http.shutdown)
        self.base = "http://127.0.0.1:%d" % self.http.server_address[1]
        self.p1, self.p2 = free_port(), free_port()
        Pages.pages = {
            "/list/server.met": server_met([("127.0.0.1", self.p1, "First"), ("224.0.0.1", 4661, "Multicast"),
                                            ("127.0.0.1", self.p2, "Second")]),
            "/big.met": server_met([("127.0.0.1", 4661, "x")]) + bytes(MAX_BODY),
            "/page.html": b"<html><body>No list here</body></html>",
            "/empty.met": b"",
            "/count.met": bytes([0x0E]) + struct.pack("<I", 5000) + server_met([("10.0.0.1", 4661, "x")])[5:],
            "/cut.met": server_met([("10.0.0.1", 4661, "x"), ("10.0.0.2", 4661, "y")])[:-4],
            "/tail.met": server_met([("10.0.0.1", 4661, "x")]) + b"\0",
        }

    def glist(self, t, url):
        """The line the fetch ends with (it comes after the prompt)."""
        m = t.mark()
        t.line("glist " + url)
        t.expect("\n> ", start=m)
        return t.expect(RESULT, start=m, timeout=40).group(0)

    def test_fetch_merge_and_failures(self):
        t = self.start_console()
        # A list lying in the directory from before is never taken for a fetch.
        with open(t.path("tempServer.met"), "wb") as f:
            f.write(server_met([("127.0.0.1", 4700, "Stale")]))
        failures = [self.base + "/missing.met", "http://127.0.0.1:%d/server.met" % free_port(),
                    self.base + "/big.met", "ftp://127.0.0.1/server.met", "",
                    self.base + "/page.html", self.base + "/empty.met", self.base + "/count.met",
                    self.base + "/cut.met", self.base + "/tail.met"]
        for url in failures:
            with self.subTest(url=url):
                self.assertEqual(self.glist(t, url), "Problem getting list.\n")
                self.assertEqual(t.command("vm", drop=HASHING_LINES), "None.\n")
        self.assertFalse(os.path.exists(t.path("tempServer.met")))

        self.assertEqual(self.glist(t, self.base + "/list/server.met"), "Got server list.\n")
        self.assertFalse(os.path.exists(t.path("tempServer.met")))
        shown = t.wait_for("vm", "(2) ")
        self.assertIn("\t127.0.0.1 : %d\n" % self.p1, shown)
        self.assertIn("\t127.0.0.1 : %d\n" % self.p2, shown)
        self.assertIn("First\t", shown)
        self.assertNotIn("224.0.0.1", shown)
        self.assertNotIn("(3) ", shown)
        # A failure after a success changes nothing either. The listing grows ping
        # columns once the merged servers are pinged, so the servers themselves
        # (names and addresses) are compared.
        self.assertEqual(self.glist(t, self.base + "/missing.met"), "Problem getting list.\n")
        self.assertEqual(listed_servers(t.command("vm", drop=HASHING_LINES)), listed_servers(shown))
        self.assertNotIn("ERROR", t.output)
        self.assertEqual(t.quit(), 0)

    def test_the_console_answers_during_a_fetch_and_a_stop_ends_it(self):
        # A server that accepts, reads the request and then sends one byte of
        # its answer every TRICKLE seconds.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        self.addCleanup(listener.close)
        stop = threading.Event()
        self.addCleanup(stop.set)
        accepted = threading.Event()

        def trickle():
            conn, _ = listener.accept()
            accepted.set()
            with conn:
                for byte in b"HTTP/1.0 200 OK\r\n":
                    if stop.wait(TRICKLE):
                        return
                    try:
                        conn.send(bytes([byte]))
                    except OSError:
                        return

        threading.Thread(target=trickle, daemon=True).start()
        t = self.start_console()
        m = t.mark()
        t.line("glist http://127.0.0.1:%d/server.met" % listener.getsockname()[1])
        t.expect("\n> ", start=m)
        self.assertTrue(accepted.wait(20))
        began = time.monotonic()
        shown = t.command("vo", drop=HASHING_LINES)
        answered = time.monotonic() - began
        self.assertIn("auto", shown.lower())
        self.assertLess(answered, 3.0)
        self.assertNotRegex(t.output, RESULT)

        began = time.monotonic()
        t.signal(signal.SIGTERM)
        self.assertEqual(t.wait_exit(20), 0)
        stopped = time.monotonic() - began
        self.assertLess(stopped, 5.0)
        self.assertFalse(os.path.exists(t.path("tempServer.met")))
        print("\n\"vo\" answered in %.2f s during the fetch; SIGTERM took %.2f s" % (answered, stopped))


if __name__ == "__main__":
    unittest.main()
