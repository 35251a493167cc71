"""The client's proxy handshakes against a scripted proxy: the exact request bytes
of each handshake, replies split over several writes, refusals, oversized
credentials and a proxy that never answers. Each case runs the probe program
(the client's own proxy code, driven the way a connect thread drives it)."""

import base64
import concurrent.futures
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_peers import PROBE, ScriptedProxy, run_probe  # noqa: E402

TARGET_PORT = 4662
PORT_BYTES = bytes([0x12, 0x36])
SOCKS5_OK = bytes([5, 0, 0, 1, 127, 0, 0, 1]) + PORT_BYTES
HTTP_HEAD = (b" HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\n")
HTTP_TAIL = b"Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n"


def socks5_name_request(name):
    return bytes([5, 1, 0, 3, len(name)]) + name.encode() + PORT_BYTES


def socks4_ok_echo(p):
    p.expect(bytes([4, 1]) + PORT_BYTES + bytes([127, 0, 0, 1, 0]))
    p.send(b"\x00", b"\x5a\x00\x00", b"\x00\x00\x00\x00")
    p.echo()


def socks4_refused(p):
    p.expect(bytes([4, 1]) + PORT_BYTES + bytes([127, 0, 0, 1, 0]))
    p.send(bytes([0, 91, 0, 0, 0, 0, 0, 0]))
    p.expect_nothing_more()


def socks4_silent(p):
    p.expect(bytes([4, 1]) + PORT_BYTES + bytes([127, 0, 0, 1, 0]))
    p.idle(12)


def socks5_plain_echo(p):
    p.expect(bytes([5, 2, 0, 2]))
    p.send(b"\x05", b"\x00")
    p.expect(socks5_name_request("localhost"))
    p.send(SOCKS5_OK[:4], SOCKS5_OK[4:7], SOCKS5_OK[7:])
    p.echo()


def socks5_password_echo(p):
    p.expect(bytes([5, 2, 0, 2]))
    p.send(bytes([5, 2]))
    p.expect(bytes([1, 3]) + b"bob" + bytes([6]) + b"secret")
    p.send(b"\x01", b"\x00")
    p.expect(socks5_name_request("127.0.0.1"))
    p.send(SOCKS5_OK)
    p.echo()


def socks5_password_refused(p):
    p.expect(bytes([5, 2, 0, 2]))
    p.send(bytes([5, 2]))
    p.expect(bytes([1, 3]) + b"bob" + bytes([5]) + b"wrong")
    p.send(bytes([1, 1]))
    p.expect_nothing_more()


def socks5_connect_failed(p):
    p.expect(bytes([5, 2, 0, 2]))
    p.send(bytes([5, 0]))
    p.expect(socks5_name_request("127.0.0.1"))
    p.send(bytes([5, 5, 0, 1, 0, 0, 0, 0, 0, 0]))
    p.expect_nothing_more()


def socks5_name_reply(p):
    p.expect(bytes([5, 2, 0, 2]))
    p.send(bytes([5, 0]))
    p.expect(socks5_name_request("127.0.0.1"))
    p.send(bytes([5, 0, 0, 3, 4]) + b"host" + PORT_BYTES)
    p.expect_nothing_more()


def socks5_no_method(p):
    p.expect(bytes([5, 2, 0, 2]))
    p.send(bytes([5, 0xFF]))
    p.expect_nothing_more()


def socks5_oversized_user(p):
    # The client must refuse to send a user name that does not fit its length byte.
    p.expect(bytes([5, 2, 0, 2]))
    p.send(bytes([5, 2]))
    p.expect_nothing_more()


def http_request(target, auth=None):
    request = b"CONNECT " + target.encode() + b":%d" % TARGET_PORT + HTTP_HEAD
    request += b"Host: " + target.encode() + b"\r\n" + HTTP_TAIL
    if auth:
        request += b"Proxy-authorization: Basic " + base64.b64encode(auth.encode()) + b"\r\n"
    return request + b"\r\n"


def http_ok_early_echo(p):
    p.expect(http_request("localhost", "bob:secret"))
    # The header in pieces, then the target's first bytes in the same write as its
    # end: they must reach the client untouched.
    p.send(b"HTTP/1.0 200 Connection established\r\n", b"Proxy-agent: fake\r\n", b"\r\nearly")
    p.echo()


def http_ok_plain_echo(p):
    p.expect(http_request("127.0.0.1"))
    p.send(b"HTTP/1.1 200 OK\n\n")
    p.echo()


def http_refused(p):
    p.expect(http_request("127.0.0.1"))
    p.send(b"HTTP/1.0 407 Proxy Authentication Required\r\n"
           b"Proxy-Authenticate: Basic realm=\"fake\"\r\n\r\n")
    p.expect_nothing_more()


def http_endless_header(p):
    p.expect(http_request("127.0.0.1"))
    p.send(b"HTTP/1.0 200 OK\r\n" + b"X" * 2000)
    p.expect_nothing_more()


def http_oversized_credentials(p):
    p.expect_nothing_more()


LONG = "u" * 300

# name, proxy kind, target, probe options, script, expected: "echo", "early" or
# "failed"; a failure comes at once unless marked slow.
CASES = [
    ("socks4 split reply", "socks4", "127.0.0.1", ["--payload", "hello"], socks4_ok_echo, "echo"),
    ("socks4 code 91", "socks4", "127.0.0.1", [], socks4_refused, "failed"),
    ("socks4 never answers", "socks4", "127.0.0.1", [], socks4_silent, "slow"),
    ("socks5 no auth, name", "socks5", "localhost", ["--payload", "hello"], socks5_plain_echo, "echo"),
    ("socks5 user and password", "socks5", "127.0.0.1",
     ["--user", "bob", "--password", "secret", "--payload", "hello"], socks5_password_echo, "echo"),
    ("socks5 password refused", "socks5", "127.0.0.1", ["--user", "bob", "--password", "wrong"],
     socks5_password_refused, "failed"),
    ("socks5 connect refused", "socks5", "127.0.0.1", [], socks5_connect_failed, "failed"),
    ("socks5 reply with a name", "socks5", "127.0.0.1", [], socks5_name_reply, "failed"),
    ("socks5 no acceptable method", "socks5", "127.0.0.1", [], socks5_no_method, "failed"),
    ("socks5 user name too long", "socks5", "127.0.0.1", ["--user", LONG, "--password", "p"],
     socks5_oversized_user, "failed"),
    ("http basic auth, early bytes", "http", "localhost",
     ["--user", "bob", "--password", "secret", "--read-first", "5", "--payload", "hello"], http_ok_early_echo,
     "early"),
    ("http plain, LF lines", "http", "127.0.0.1", ["--payload", "hello"], http_ok_plain_echo, "echo"),
    ("http 407", "http", "127.0.0.1", [], http_refused, "failed"),
    ("http endless header", "http", "127.0.0.1", [], http_endless_header, "failed"),
    ("http credentials too long", "http", "127.0.0.1", ["--user", LONG, "--password", "p"],
     http_oversized_credentials, "failed"),
]


def run_case(case):
    name, kind, target, options, script, expected = case
    proxy = ScriptedProxy(script)
    try:
        status, lines, output = run_probe(kind, proxy.port, target, TARGET_PORT, *options)
    finally:
        problem = proxy.finish()
    return status, lines, output, problem


class FakeProxyHandshakes(unittest.TestCase):
    def test_handshakes(self):
        self.assertTrue(os.path.exists(PROBE), "probe program missing: " + PROBE)
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
            results = list(pool.map(run_case, CASES))
        for case, (status, lines, output, problem) in zip(CASES, results):
            name, expected = case[0], case[5]
            with self.subTest(name):
                self.assertIsNone(problem, "proxy side: %s\nprobe said:\n%s" % (problem, output))
                if expected in ("echo", "early"):
                    self.assertEqual(status, 0, output)
                    self.assertIn("connected", lines, output)
                    self.assertEqual(lines.get("echo"), "hello", output)
                    if expected == "early":
                        self.assertEqual(lines.get("first"), "early", output)
                    continue
                self.assertNotEqual(status, 0, output)
                self.assertIn("failed", lines, output)
                elapsed, flags = (int(x) for x in lines["failed"].split())
                # A failed handshake reports the error flag alone.
                self.assertEqual(flags, 4, output)
                if expected == "slow":
                    # The connect thread's wait of 8000 ms ends the attempt.
                    self.assertGreaterEqual(elapsed, 7900, output)
                    self.assertLess(elapsed, 9500, output)
                else:
                    self.assertLess(elapsed, 3000, output)


if __name__ == "__main__":
    unittest.main()
