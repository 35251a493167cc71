"""What a remote index server may make the real client dial, and whose server
list may name this host. Run in a private network and mount namespace (as root,
with unshare), where 10.77.0.1 and 10.77.1.0/24 are extra addresses on the
namespace's own loopback device that stand for other hosts, and where a host
name starting with "127.0.0.1." resolves to 10.77.0.1; skipped where no such
namespace can be made. Everything stays inside the namespace.

A server at 10.77.0.1 names a listener on 127.0.0.1 as a found source (by TCP
and by datagram from its listed port) and in callback requests: that listener
is never dialled, while a control address in 10.77.1.0/24 named the same way
is. A flood of callback requests is carried out only at a pace. A server list
fetched from 10.77.0.1, under its address or under a name that starts with
"127.0.0.1.", has its 127.0.0.1 entries refused."""

import http.server
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from index_server import IndexServer, server_record
from tarnwick_harness import HASHING_LINES, TarnwickTestCase

INSIDE = "TARNWICK_TEST_NETNS"
REMOTE = "10.77.0.1"
OTHERS = "10.77.1."
ALIAS = "127.0.0.1.example.test"
HASH = "00112233445566778899AABBCCDDEEFF"
CLIENT_ID = 0x0A0B0C0D
CALLBACK_BURST = 4
CALLBACK_SPACING = 1.0
FLOOD = 1000
FLOOD_WINDOW = 5.0


def enter_namespace():
    """Runs this script again inside a new namespace; its exit status, or None
    when already inside or when no namespace can be made here."""
    if os.environ.get(INSIDE) or os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return None
    if subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True).returncode != 0:
        return None
    work = tempfile.mkdtemp(prefix="tarnwick-netns-")
    try:
        hosts = os.path.join(work, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (REMOTE, ALIAS))
        setup = ("ip link set lo up && ip addr add %s/32 dev lo && ip addr add %s0/24 dev lo && "
                 "mount --bind %s /etc/hosts && exec \"$0\" \"$@\"" % (REMOTE, OTHERS, hosts))
        env = dict(os.environ)
        env[INSIDE] = "1"
        cmd = ["unshare", "-n", "-m", "--propagation", "private", "sh", "-c", setup, sys.executable,
               os.path.abspath(__file__)] + sys.argv[1:]
        return subprocess.run(cmd, env=env).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


def address(dotted, port):
    return socket.inet_aton(dotted) + struct.pack("<H", port)


def server_met(entries):
    out = bytes([0x0E]) + struct.pack("<I", len(entries))
    for ip, port in entries:
        out += socket.inet_aton(ip) + struct.pack("<H", port) + struct.pack("<I", 0)
    return out


class Listener:
    """A TCP listener on every address of the namespace; it records which local
    address each accepted connection was dialled at."""

    def __init__(self, host="0.0.0.0"):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.dialled = []           # (time, local address)
        self.lock = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stopping:
            if not select.select([self.sock], [], [], 0.2)[0]:
                continue
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.dialled.append((time.monotonic(), conn.getsockname()[0]))
                self.lock.notify_all()
            conn.close()

    def wait_for(self, local, timeout=30):
        end = time.monotonic() + timeout
        with self.lock:
            while not any(a == local for _, a in self.dialled):
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
        return True

    def count(self, since, prefix):
        with self.lock:
            return sum(1 for at, a in self.dialled if at >= since and a.startswith(prefix))

    def close(self):
        self.stopping = True
        self.sock.close()
        self.thread.join(2)


@unittest.skipUnless(os.environ.get(INSIDE), "needs a private network namespace (root and unshare)")
class RemoteServerNamesTest(TarnwickTestCase):
    def listener(self, host="0.0.0.0"):
        listener = Listener(host)
        self.addCleanup(listener.close)
        return listener

    def test_a_remote_server_cannot_make_the_client_dial_this_host(self):
        silent = self.listener("127.0.0.1")
        control = self.listener()
        srv = IndexServer(host=REMOTE)
        self.addCleanup(srv.close)
        t = self.start_console(args=["lines 3000"])
        t.command("dllink trwk://|file|wanted.bin|1000000|%s|" % HASH, drop=HASHING_LINES)
        t.command("n %s %d" % (REMOTE, srv.port), drop=HASHING_LINES)
        m = t.mark()
        t.line("c 1")
        self.assertTrue(srv.accepted.wait(10), t.output)
        srv.next_frame(0x01)
        srv.send(0x41, server_record("Remote", ip=socket.inet_aton(REMOTE)))
        srv.send(0x40, struct.pack("<I", CLIENT_ID))
        srv.next_frame(0x14)
        t.expect("> ", start=m)

        here = address("127.0.0.1", silent.port)
        # Found sources over TCP, then by datagram from the listed server's port.
        srv.send(0x42, bytes.fromhex(HASH) + bytes([2]) + here + address(OTHERS + "1", control.port))
        self.assertTrue(control.wait_for(OTHERS + "1"), t.output)
        srv.next_datagram(0x96, timeout=20)
        srv.send_datagram(0x9B, bytes.fromhex(HASH) + bytes([2]) + here + address(OTHERS + "2", control.port))
        self.assertTrue(control.wait_for(OTHERS + "2"), t.output)
        # Callback requests.
        srv.send(0x35, here)
        srv.send(0x35, address(OTHERS + "3", control.port))
        self.assertTrue(control.wait_for(OTHERS + "3"), t.output)
        self.assertFalse(select.select([silent.sock], [], [], 1.0)[0])
        self.assertEqual(silent.dialled, [])

        # A flood of callback requests to addresses of the server's choosing.
        began = time.monotonic()
        for i in range(FLOOD):
            srv.send(0x35, address(OTHERS + str(10 + i % 200), control.port))
        end = began + FLOOD_WINDOW
        while time.monotonic() < end:
            t.drain(min(0.5, max(0.0, end - time.monotonic())))
        dials = control.count(began, OTHERS)
        most = CALLBACK_BURST + int(FLOOD_WINDOW / CALLBACK_SPACING) + 2
        self.assertGreaterEqual(dials, 1)
        self.assertLessEqual(dials, most)
        print("\n%d callback requests gave %d dials in %.0f s" % (FLOOD, dials, FLOOD_WINDOW))
        self.assertEqual(silent.dialled, [])
        t.signal(15)
        self.assertEqual(t.wait_exit(), 0)

    def test_a_list_from_elsewhere_named_after_this_host_names_no_server_here(self):
        body = server_met([("127.0.0.1", 4661), (OTHERS + "5", 4661), ("127.0.0.2", 4700)])

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        web = http.server.ThreadingHTTPServer((REMOTE, 0), Page)
        web.daemon_threads = True
        threading.Thread(target=web.serve_forever, daemon=True).start()
        self.addCleanup(web.server_close)
        self.addCleanup(web.shutdown)
        t = self.start_console()
        for host in (ALIAS, REMOTE):
            with self.subTest(host=host):
                m = t.mark()
                t.line("glist http://%s:%d/server.met" % (host, web.server_address[1]))
                t.expect("\n> ", start=m)
                self.assertEqual(t.expect(re.compile(r"(Got server list\.|Problem getting list\.)\n"),
                                          start=m).group(0), "Got server list.\n")
                shown = t.wait_for("vm", OTHERS + "5")
                self.assertNotIn("127.0.0.", shown)
                self.assertNotIn("(2) ", shown)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    status = enter_namespace()
    if status is not None:
        sys.exit(status)
    unittest.main()
