"""What the real client takes from index servers and from senders of datagrams,
against independent index servers (index_server.py) and a plain UDP sender:
datagrams count only from a listed server's UDP port, a session's server list is
checked and bounded and its servers are pinged at a pace, an identification
changes only the server's own fields, forged ping answers are ignored and the
rank order holds, and a server's text never forges a console line."""

import re
import select
import socket
import struct
import time
import unittest

from index_server import IndexServer, file_list, server_record, string, str_tag, int_tag
from tarnwick_harness import HASHING_LINES, TarnwickTestCase

CLIENT_ID = 0x0A0B0C0D
HASH = "00112233445566778899AABBCCDDEEFF"
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]
MAX_SERVERS = 1000
PING_BURST = 10             # status requests sent at once at most
PING_SPACING = 0.1          # seconds between further ones


def ip_bytes(dotted):
    return socket.inet_aton(dotted)


def server_list(entries):
    return bytes([len(entries)]) + b"".join(ip_bytes(ip) + struct.pack("<H", port) for ip, port in entries)


def udp_socket(port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    return s


class ServerTrustTest(TarnwickTestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()

    def server(self, **kwargs):
        s = IndexServer(**kwargs)
        self.servers.append(s)
        return s

    def client(self):
        t = self.start_console(args=["lines 3000"])
        return t

    def command(self, t, line):
        return t.command(line, drop=HASHING_LINES)

    def log_in(self, t, srv, ident=None, line="c 1"):
        srv.accepted.clear()
        m = t.mark()
        t.line(line)
        self.assertTrue(srv.accepted.wait(10), t.output)
        opcode, login = srv.next_frame(0x01)
        srv.send(0x41, ident or server_record("Test Server"))
        srv.send(0x40, struct.pack("<I", CLIENT_ID))
        srv.next_frame(0x14)
        t.expect("> ", start=m)
        return login

    def sources_shown(self, t):
        m = t.mark()
        t.line("m 1 v")
        found = t.expect(re.compile(r"for (\d+) sources|No sources for"), start=m)
        t.expect("> ", start=m)
        return int(found.group(1)) if found.group(1) else 0

    # ------------------------------------------------------------------------
    def test_datagrams_count_only_from_a_listed_server(self):
        srv = self.server()
        stranger = udp_socket()
        self.addCleanup(stranger.close)
        dialled = socket.socket()
        dialled.bind(("127.0.0.1", 0))
        dialled.listen(4)
        self.addCleanup(dialled.close)
        t = self.client()
        self.command(t, "dllink trwk://|file|wanted.bin|1000000|%s|" % HASH)
        self.command(t, "n 127.0.0.1 %d" % srv.port)
        challenge, client = srv.next_datagram(0x96)[1:]

        # A stranger names a source on the listener, answers the ping for the
        # listed server (with the right challenge) and sends a search result:
        # none of it counts.
        sources = bytes([0xE3, 0x9B]) + bytes.fromhex(HASH) + bytes([1]) + \
            struct.pack("<IH", LOCALHOST_ID, dialled.getsockname()[1])
        stranger.sendto(sources, client)
        stranger.sendto(bytes([0xE3, 0x97]) + challenge + struct.pack("<II", 4242, 777), client)
        stranger.sendto(bytes([0xE3, 0x99]) + file_list([("stranger.avi", 5, bytes(16))])[4:], client)
        t.drain(1.5)
        self.assertEqual(self.sources_shown(t), 0)
        self.assertEqual(select.select([dialled], [], [], 0.5)[0], [], "the client dialled a stranger's source")
        self.assertNotIn("4242", self.command(t, "vm"))
        self.assertNotIn("stranger.avi", self.command(t, "vr"))

        # The same list from the listed server's UDP port is taken; a search
        # result it sends without a search going there is not.
        srv.send_datagram(0x9B, sources[2:])
        srv.send_datagram(0x99, file_list([("unasked.avi", 5, bytes(16))])[4:])
        deadline = time.monotonic() + 10
        while self.sources_shown(t) != 1:
            self.assertLess(time.monotonic(), deadline, t.output)
            t.drain(0.3)
        self.assertNotIn("unasked.avi", self.command(t, "vr"))
        self.assertEqual(t.quit(), 0)

    def test_a_sessions_server_list_is_checked_bounded_and_pinged_in_pace(self):
        srv = self.server()
        listeners = [udp_socket() for _ in range(40)]
        for s in listeners:
            self.addCleanup(s.close)
        t = self.client()
        self.command(t, "n 127.0.0.1 %d" % srv.port)
        self.log_in(t, srv)

        good = [("127.0.0.1", s.getsockname()[1] - 4) for s in listeners]
        bad = [("255.255.255.255", 4661), ("224.0.0.1", 4661), ("239.255.255.250", 1900), ("240.1.2.3", 4661),
               ("0.1.2.3", 4661), ("0.0.0.0", 4661), ("127.0.0.9", 0)]
        srv.send(0x32, server_list(bad + good))
        first, arrivals = None, []
        waiting = set(listeners)
        deadline = time.monotonic() + 15
        while waiting and time.monotonic() < deadline:
            ready = select.select(list(waiting), [], [], 0.5)[0]
            for s in ready:
                data = s.recv(64)
                self.assertEqual(data[:2], bytes([0xE3, 0x96]))
                waiting.discard(s)
                now = time.monotonic()
                first = first or now
                arrivals.append(now - first)
        self.assertFalse(waiting, "not every listed server was pinged")
        # Not all at once: a burst, then one after another.
        self.assertLessEqual(sum(1 for a in arrivals if a < 0.3), PING_BURST + 3)
        self.assertGreater(max(arrivals), (len(good) - PING_BURST) * PING_SPACING * 0.7)

        shown = self.command(t, "vm")
        self.assertEqual(len(re.findall(r"^\(\d+\) ", shown, re.M)), 1 + len(good), shown)
        for ip, _ in bad:
            self.assertNotIn("\t%s :" % ip, shown)
        self.assertNotIn(": 0\n", shown)

        # Far more servers than the list takes: it stops at its bound.
        entries = [("127.1.%d.%d" % (n // 250, 1 + n % 250), 4661) for n in range(4 * 255)]
        for at in range(0, len(entries), 255):
            srv.send(0x32, server_list(entries[at:at + 255]))
        t.wait_for("vm", "(%d) " % MAX_SERVERS, 20)
        self.assertNotIn("(%d) " % (MAX_SERVERS + 1), self.command(t, "vm"))
        # The user may still add one by hand.
        self.command(t, "n 127.0.0.1 1")
        self.assertIn("(%d) " % (MAX_SERVERS + 1), self.command(t, "vm"))
        self.assertEqual(t.quit(), 0)
        saved = t.read_file("server.met")
        self.assertEqual(struct.unpack("<I", saved[1:5])[0], MAX_SERVERS + 1)

    def test_identification_forged_pings_rank_and_server_text(self):
        # Answers after 20, 100 and 400 ms, and a forger that echoes an old challenge.
        main = self.server(host="127.0.0.1", ping_delay=0.02)
        b = self.server(host="127.0.0.2", ping_delay=0.1, listen=False)
        c = self.server(host="127.0.0.3", ping_delay=0.4, listen=False)
        forger = self.server(host="127.0.0.4", listen=False, echo=lambda ch: ch - 3600000)
        t = self.client()
        for srv in (forger, c, b, main):
            self.command(t, "n %s %d" % (srv.host, srv.port))
        self.assertIn("Password set.", self.command(t, "spass 4 secret"))
        forger.next_datagram(0x96)
        for _ in range(60):
            shown = self.command(t, "vm")
            if len(re.findall(r"^\(\d\) [1-9]\d*\t", shown, re.M)) == 3:
                break
            t.drain(0.2)
        rows = re.findall(r"^\((\d)\) (\d+)\t", shown, re.M)
        self.assertEqual(rows[0], ("1", "0"), shown)      # the forged answer counts for nothing

        # The best first: the candidates are dialled in rank order, the list is
        # shown in that order, and the forger comes last.
        ident = bytes(16) + ip_bytes("127.0.0.1") + struct.pack("<H", 0) + struct.pack("<I", 4) + \
            str_tag(b"\x01", "Main\r\nConnected to: Evil") + str_tag(b"\x0b", "desc") + \
            int_tag(b"\x0e", 2) + int_tag(b"\x0d", 0)
        login = self.log_in(t, main, ident=ident, line="c")
        self.assertTrue(login.endswith(string("secret")), login)
        shown = self.command(t, "vm")
        order = [shown.index("\t%s : " % ip) for ip in ("127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4")]
        self.assertEqual(order, sorted(order), shown)
        self.assertIn("Main??Connected to: Evil\tdesc\t", shown)
        self.assertNotRegex(t.output, re.compile(r"^Connected to: Evil", re.M))

        # The server's own wishes (preference 2, no failed pings) and its lack of
        # a password change nothing local: the next login carries the password.
        self.command(t, "x")
        self.assertTrue(main.closed.wait(10))
        main.closed.clear()
        login = self.log_in(t, main, line="c")
        self.assertTrue(login.endswith(string("secret")), login)

        # Server texts and result names cannot forge console lines either.
        main.send(0x38, string("hello\r\nConnected to: Evil2\x1b[2J"))
        t.expect("hello??Connected to: Evil2?[2J")
        m = t.mark()
        t.line("s wanted")
        main.next_frame(0x16)
        t.expect("> ", start=m)
        main.send(0x33, file_list([("evil\r\nDownloading: x.mp3", 100, bytes(range(16)))]) + b"\x00")
        shown = t.wait_for("vr", "evil??Downloading: x.mp3")
        self.assertNotRegex(t.output, re.compile(r"^Downloading: x\.mp3", re.M))
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
