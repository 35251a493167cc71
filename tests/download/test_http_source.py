"""The web-server source against an independent HTTP/1.1 server on 127.0.0.1.

The server (Python's own, driven per path) answers range requests honestly or
misbehaves on purpose: whole-file answers, absolute and same-server redirects,
"503" answers, other statuses, lying lengths and ranges, heads ending in LF LF,
heads split over several writes, heads that never end, closing after each
answer, redirects in a circle, a short body followed by silence and a body
dripping one byte a second. The source runs in the `httpsource` tool over a
download kept in memory (crumb-sized ranges); waits after "503" and after a
stall pass in virtual time.
"""

import concurrent.futures
import http.server
import os
import random
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from loopback import closed_port  # noqa: E402
from tarnwick_harness import tool  # noqa: E402

CRUMB = 486400
SMALL = 1500000          # four ranges, the last one short
PART = 9728000


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with self.server.lock:
            self.server.connections += 1

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def answer(self, status, headers, body=b"", close=False):
        head = "HTTP/1.1 %s\r\n" % status
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value)
        self.raw(head.encode() + b"\r\n" + body)
        if close:
            self.close_connection = True

    def stall(self, seconds):
        """Waits until the source closes the connection (or the time runs out);
        True when it closed."""
        ready, _, _ = select.select([self.connection], [], [], seconds)
        if ready:
            try:
                if not self.connection.recv(1):
                    self.server.closed_by_source.set()
                    return True
            except OSError:
                self.server.closed_by_source.set()
                return True
        return False

    def trickle(self, short_by=0, drip=False):
        """The range's head, then its body short_by bytes short and silence, or
        the body one byte a second, until the source closes the connection."""
        content = self.server.content
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        first, last = int(m.group(1)), int(m.group(2))
        body = content[first:last + 1]
        self.raw(b"HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\n\r\n" % len(body))
        if not drip:
            self.raw(body[:len(body) - short_by])
            self.stall(120)
            self.close_connection = True
            return
        for byte in body:
            self.raw(bytes([byte]))
            if self.stall(1):
                break
        self.close_connection = True

    def ranged(self, lie_length=0, lie_start=0, close=False, lf=False, split=False):
        content = self.server.content
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if not m:
            self.answer("400 Bad Request", [("Content-Length", "0")])
            return
        first, last = int(m.group(1)), int(m.group(2))
        body = content[first:last + 1]
        head = ["HTTP/1.1 206 Partial Content",
                "Content-Range: bytes %d-%d/%d" % (first + lie_start, last + lie_start, len(content)),
                "Content-Length: %d" % (len(body) + lie_length)]
        if close:
            head.append("Connection: close")
            self.close_connection = True
        end = "\n" if lf else "\r\n"
        data = (end.join(head) + end + end).encode() + body
        if split:
            for piece in (data[:7], data[7:40], data[40:]):
                self.raw(piece)
                time.sleep(0.05)
        else:
            self.raw(data)

    def do_GET(self):
        srv = self.server
        with srv.lock:
            srv.requests.append((self.path, dict(self.headers.items())))
        path = self.path
        if path == "/file":
            self.ranged()
        elif path == "/lf":
            self.ranged(lf=True)
        elif path == "/split":
            self.ranged(split=True)
        elif path == "/close":
            self.ranged(close=True)
        elif path == "/longer":
            self.ranged(lie_length=1)
        elif path == "/shifted":
            self.ranged(lie_start=1)
        elif path == "/whole":
            self.answer("200 OK", [("Content-Length", str(len(srv.content)))], srv.content)
        elif path.startswith("/hop/"):
            n = int(path[5:])
            target = "/file" if n == 0 else "/hop/%d" % (n - 1)
            self.answer("302 Found", [("Location", "http://127.0.0.1:%d%s" % (srv.server_port, target)),
                                      ("Content-Length", "0")])
        elif path == "/circle":
            self.answer("302 Found", [("Location", "/circle"), ("Content-Length", "0")])
        elif path == "/short-then-silent":
            self.trickle(short_by=1000)
        elif path == "/drip":
            self.trickle(drip=True)
        elif path == "/moved":
            self.answer("302 Found", [("Location", "/file"), ("Content-Length", "0")])
        elif path == "/moved-with-body":
            self.answer("301 Moved", [("Location", "/file"), ("Content-Length", "5")], b"gone!")
        elif path == "/elsewhere":
            self.answer("302 Found", [("Location", "ftp://127.0.0.1/file"), ("Content-Length", "0")])
        elif path.startswith("/busy/"):
            with srv.lock:
                srv.busy += 1
                busy = srv.busy
            if busy <= int(path[6:]):
                self.answer("503 Service Unavailable", [("Content-Length", "0")])
            else:
                self.ranged()
        elif path == "/missing":
            self.answer("404 Not Found", [("Content-Length", "0")])
        elif path == "/broken":
            self.answer("500 Internal Server Error", [("Content-Length", "0")])
        elif path == "/notahttp":
            self.raw(b"FOO/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc")
        elif path == "/chunked":
            self.raw(b"HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n\r\n")
        elif path == "/endless-head":
            self.raw(b"HTTP/1.1 206 Partial Content\r\n" + b"X-Filler: " + b"a" * 12000)
            time.sleep(0.5)
        else:
            self.answer("404 Not Found", [("Content-Length", "0")])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, size):
        super().__init__(("127.0.0.1", 0), Handler)
        self.content = random.Random(size).randbytes(size)
        self.lock = threading.Lock()
        self.connections = 0
        self.busy = 0
        self.requests = []
        self.closed_by_source = threading.Event()

    def handle_error(self, request, client_address):
        # A source that gives up closes while the answer is still being sent.
        pass


class HttpSourceTest(unittest.TestCase):
    def serve(self, size=SMALL):
        server = Server(size)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 5)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server

    def fetch(self, server, path, size=SMALL, seconds=20, until_line=False):
        """Runs the source on the server's path; its output lines and the bytes."""
        url = "http://127.0.0.1:%d%s" % (server.server_port, path) if server else path
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "data")
            command = [tool("httpsource"), url, str(size), out, str(seconds)] + (["until-line"] if until_line else [])
            run = subprocess.run(command, capture_output=True, timeout=seconds + 30)
            lines = run.stdout.decode(errors="replace").splitlines()
            self.assertEqual(run.returncode, 0, lines)
            data = None
            if os.path.exists(out):
                with open(out, "rb") as f:
                    data = f.read()
        return lines, data

    def result(self, lines):
        return [l for l in lines if l.startswith("RESULT")][-1]

    def assertFetched(self, server, path, size=SMALL):
        lines, data = self.fetch(server, path, size)
        self.assertEqual(self.result(lines), "RESULT done", lines[-10:])
        self.assertEqual(data, server.content)
        return lines

    def assertFails(self, server, path, size=SMALL):
        lines, data = self.fetch(server, path, size)
        self.assertTrue(self.result(lines).startswith("RESULT failed"), lines[-10:])
        self.assertIsNone(data)
        return lines

    def test_ranges_on_one_kept_connection(self):
        server = self.serve()
        lines = self.assertFetched(server, "/file")
        ranges = [h["Range"] for p, h in server.requests]
        self.assertEqual(ranges, ["bytes=0-486399", "bytes=486400-972799",
                                  "bytes=972800-1459199", "bytes=1459200-1499999"])
        for _, headers in server.requests:
            self.assertEqual(headers["Host"], "127.0.0.1")
            self.assertEqual(headers["Connection"], "Keep-Alive")
        self.assertEqual(server.connections, 1)
        # The server counts as having every crumb while the source lives.
        self.assertEqual([l for l in lines if l.startswith("WEIGHT")], ["WEIGHT 1", "WEIGHT -1"])

    def test_head_forms(self):
        for path in ("/lf", "/split"):
            with self.subTest(path=path):
                self.assertFetched(self.serve(), path)

    def test_connection_close_means_a_new_connection_per_range(self):
        server = self.serve()
        self.assertFetched(server, "/close")
        self.assertEqual(len(server.requests), 4)
        self.assertGreaterEqual(server.connections, 4)

    def test_whole_file_answer_only_below_one_part(self):
        self.assertFetched(self.serve(), "/whole")
        big = self.serve(PART)
        self.assertFails(big, "/whole", PART)
        self.assertFetched(self.serve(PART - 1), "/whole", PART - 1)

    def test_absolute_redirects_up_to_ten(self):
        server = self.serve()
        # /hop/9 is ten redirects away from /file, /hop/10 eleven.
        lines = self.assertFetched(server, "/hop/9")
        self.assertIn("STATE 1 redirects=10", lines)
        self.assertFails(self.serve(), "/hop/10")

    def test_redirects_on_the_same_server(self):
        server = self.serve()
        self.assertFetched(server, "/moved")
        self.assertEqual(server.connections, 1)
        self.assertEqual([p for p, _ in server.requests][:2], ["/moved", "/file"])
        # An answer with a body to skip: the next request goes on a new connection.
        server = self.serve()
        self.assertFetched(server, "/moved-with-body")
        self.assertEqual(server.connections, 2)
        self.assertFails(self.serve(), "/elsewhere")

    def test_redirects_in_a_circle_are_given_up(self):
        server = self.serve()
        lines = self.assertFails(server, "/circle")
        url = "http://127.0.0.1:%d/circle" % server.server_port
        self.assertEqual([l for l in lines if l.startswith("HTTP source")],
                         ["HTTP source %s given up: it redirected more than 10 times in a row" % url])
        self.assertEqual(len(server.requests), 11)

    def test_a_stalled_server_is_left_with_one_line(self):
        """A body short of its length followed by silence, and a body dripping a
        byte a second: each is left within the silence limit (30 s) and the
        window of its rate (30 s), with one line, its range given back, and its
        connection closed; it is asked again only after a wait."""
        cases = [("/short-then-silent", "no data for 30 s"), ("/drip", r"too slow \(\d+ bytes in 30 s\)")]
        servers = [self.serve() for _ in cases]

        def run(case, server):
            return self.fetch(server, case[0], seconds=60, until_line=True)[0]

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
            results = list(pool.map(run, cases, servers))
        for (path, cause), server, lines in zip(cases, servers, results):
            with self.subTest(path=path):
                url = "http://127.0.0.1:%d%s" % (server.server_port, path)
                told = [l for l in lines if l.startswith("HTTP source")]
                self.assertEqual(len(told), 1, lines[-10:])
                self.assertRegex(told[0], "^%s: %s; asked again in 60 s$" % (re.escape("HTTP source " + url), cause))
                self.assertEqual(self.result(lines), "RESULT line status=3", lines[-10:])
                self.assertIn("REFRESH 0", lines)
                self.assertTrue(server.closed_by_source.wait(30))
                self.assertEqual(len(server.requests), 1)

    def test_busy_server_is_waited_for_three_times(self):
        server = self.serve()
        lines = self.assertFetched(server, "/busy/3")
        waits = [int(l.split()[1]) for l in lines if l.startswith("BUSY")]
        self.assertEqual(len(waits), 3)
        for i, wait in enumerate(waits):
            self.assertGreaterEqual(wait, 60000 + 5000 * i)
            self.assertLess(wait, 119000 + 5000 * i)
        lines = self.assertFails(self.serve(), "/busy/4")
        self.assertEqual(len([l for l in lines if l.startswith("BUSY")]), 3)

    def test_other_answers_end_the_source(self):
        for path in ("/missing", "/broken", "/notahttp", "/chunked", "/endless-head", "/longer", "/shifted"):
            with self.subTest(path=path):
                lines = self.assertFails(self.serve(), path)
                # The range it was given goes back to the download.
                self.assertIn("REFRESH 0", lines)
                weights = sum(int(l.split()[1]) for l in lines if l.startswith("WEIGHT"))
                self.assertEqual(weights, 0)

    def test_texts_that_are_no_http_address_make_no_source(self):
        for text in ("https://127.0.0.1/file", "HTTP://127.0.0.1/file", " http://127.0.0.1/x", "ftp://h/x"):
            with self.subTest(text=text):
                lines, _ = self.fetch(None, text)
                self.assertEqual(self.result(lines), "RESULT nosource")

    def test_unreachable_server_is_given_up(self):
        started = time.monotonic()
        lines, _ = self.fetch(None, "http://127.0.0.1:%d/file" % closed_port(), seconds=30)
        self.assertTrue(self.result(lines).startswith("RESULT failed"), lines[-5:])
        self.assertLess(time.monotonic() - started, 25)


if __name__ == "__main__":
    unittest.main()
