"""The real client logs in to an index server through SOCKS4, SOCKS5 and HTTP
CONNECT proxies that answer each step late (0.25 s, 0.5 s and 2 s), as proxies far
away do: the handshake has the whole connect time-out, however the wait for it is
cut up. A proxy that fails makes one line that names the proxy and the cause
(refusal code, an answer of another protocol, a closed connection, silence, a
proxy that can't be reached) before the "Can't connect to" line of the server.

The proxy (relay_proxy.py) and the index server (tests/server/index_server.py) are
independent Python peers on 127.0.0.1; the kinds of proxy run side by side."""

import concurrent.futures
import os
import random
import re
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pref_met  # noqa: E402
from index_server import IndexServer, server_record  # noqa: E402
from relay_proxy import NAMES, REFUSAL, TYPES, RelayProxy  # noqa: E402
from tarnwick_harness import ENTER, WELCOME, TarnwickTestCase, free_port  # noqa: E402

KINDS = ("socks4", "socks5", "http")
DELAYS = (0.25, 0.5, 2.0)
CLIENT_ID = 0x0A0B0C0D
# The connect time-out of the client: a proxy silent for longer is given up.
CONNECT_TIMEOUT_MS = 8000


def write_pref_met(directory, proxy):
    user_hash = bytes(random.randrange(1, 256) for _ in range(16))
    user = [(pref_met.NAME, pref_met.STRING, "proxied"), (pref_met.VERSION, pref_met.INT, 10501)]
    options = [
        ("doorPort", pref_met.INT, free_port()),
        ("pType", pref_met.INT, TYPES[proxy.kind]),
        ("pSName", pref_met.STRING, "127.0.0.1"),
        ("pPort", pref_met.INT, proxy.port),
    ]
    with open(os.path.join(directory, "pref.met"), "wb") as f:
        f.write(pref_met.make_pref_met(0, 0, user_hash, user, options))


class ProxyLogins(TarnwickTestCase):
    def for_each_kind(self, run):
        """Runs run(kind) for every kind of proxy side by side; each kind's
        failure is reported as a subtest of its own."""
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(KINDS)) as pool:
            runs = {kind: pool.submit(run, kind) for kind in KINDS}
        for kind, done in runs.items():
            with self.subTest(kind):
                done.result()

    def through(self, kind):
        """A proxy of the kind, an index server and a client set to reach it
        through the proxy, at its prompt with the server in its list."""
        proxy = RelayProxy(kind)
        self.addCleanup(proxy.close)
        server = IndexServer()
        self.addCleanup(server.close)
        workdir = self.private_dir()
        write_pref_met(workdir, proxy)
        t = self.start(workdir=workdir)
        t.expect(WELCOME + "\n" + ENTER + "\n")
        t.expect("> ")
        m = t.mark()
        t.line("n 127.0.0.1 %d" % server.port)
        t.expect("127.0.0.1 added", start=m)
        return proxy, server, t

    @staticmethod
    def log_in(t, server):
        """Connects to the server (through the proxy) and completes the login;
        leaves the server again. Returns the client's output of the attempt."""
        server.accepted.clear()
        server.closed.clear()
        m = t.mark()
        t.line("c 1")
        if not server.accepted.wait(30):
            t.drain(0.5)
            raise AssertionError("the server saw no connection; the client said:\n" + t.output[m:])
        server.next_frame(0x01)             # the login
        server.send(0x41, server_record("Test Server"))
        server.send(0x40, struct.pack("<I", CLIENT_ID))
        server.next_frame(0x14)             # asked for the server list: logged in
        t.expect("Connected to: ", start=m)
        t.line("x")
        if not server.closed.wait(30):
            raise AssertionError("the client did not leave the server:\n" + t.output[m:])
        return t.output[m:]

    def logins_at_delays(self, kind):
        proxy, server, t = self.through(kind)
        for delay in DELAYS:
            proxy.delay = delay
            shown = self.log_in(t, server)
            self.assertNotIn("Can't connect to", shown, "%s at %.2f s" % (kind, delay))
        self.assertEqual(proxy.errors, [])
        self.assertEqual(t.quit(), 0)

    def test_logins_through_proxies_that_answer_late(self):
        self.for_each_kind(self.logins_at_delays)

    def failures_named(self, kind):
        proxy, server, t = self.through(kind)
        name = NAMES[kind]
        protocol = {"socks4": "SOCKS4", "socks5": "SOCKS5", "http": "HTTP"}[kind]
        causes = [
            ("refuse", re.escape("refused the connection (%s %s)" % (protocol, REFUSAL[kind]))),
            ("garbage", re.escape("its answer is not %s" % protocol)),
            ("close", re.escape("closed the connection during the handshake")),
            ("silent", re.escape("no answer within %d ms" % CONNECT_TIMEOUT_MS)),
            ("unreachable", r"can't be reached \(Connection refused\)"),
        ]
        for mode, cause in causes:
            if mode == "unreachable":
                proxy.stop_listening()
            else:
                proxy.mode = mode
            m = t.mark()
            started = time.monotonic()
            t.line("c 1")
            line = re.compile(r"Proxy 127\.0\.0\.1:%d \(%s\), connecting to 127\.0\.0\.1:%d: %s\n"
                              % (proxy.port, re.escape(name), server.port, cause))
            found = t.expect(line, start=m, timeout=60)
            # The server's own line follows the proxy's, once.
            t.expect("Can't connect to: 127.0.0.1\n", start=found.end(), timeout=60)
            t.drain(0.3)
            shown = t.output[m:]
            self.assertEqual(shown.count("Proxy 127.0.0.1:"), 1, shown)
            if mode == "silent":
                self.assertGreaterEqual(time.monotonic() - started, CONNECT_TIMEOUT_MS / 1000 - 0.5)
        self.assertFalse(server.accepted.is_set())
        self.assertEqual(proxy.errors, [])
        self.assertEqual(t.quit(), 0)

    def test_a_failing_proxy_is_named_with_the_cause(self):
        self.for_each_kind(self.failures_named)


if __name__ == "__main__":
    unittest.main()
