"""The real client against an independent index server (index_server.py): adding
and listing servers, logging in, the session's figures, the server list the
server sends, searching and its results, the UDP status ping and the extended
search, leaving the server, and a server that cannot be reached."""

import os
import re
import struct
import unittest

from index_server import IndexServer, file_list, server_record, string
from tarnwick_harness import TarnwickTestCase, free_port

CLIENT_ID = 0x0A0B0C0D          # a high ID: 13.12.11.10
LOW_ID = 1000


class ServerConsoleTest(TarnwickTestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()

    def server(self, **kwargs):
        s = IndexServer(**kwargs)
        self.servers.append(s)
        return s

    def command(self, t, text, expect, timeout=60):
        """Types the line and waits for the expected output; returns the offset
        of the output that followed the line."""
        m = t.mark()
        t.line(text)
        t.expect(expect, start=m, timeout=timeout)
        return m

    def log_in(self, t, srv, number=1, client_id=CLIENT_ID):
        srv.accepted.clear()
        srv.closed.clear()
        m = t.mark()
        t.line("c %d" % number)
        self.assertTrue(srv.accepted.wait(60), t.output)
        opcode, body = srv.next_frame(0x01)
        srv.send(0x41, server_record("Test Server"))
        srv.send(0x40, struct.pack("<I", client_id))
        srv.next_frame(0x14)            # the server list is asked for after the ID
        t.expect("> ", start=m)
        return body

    def test_session_commands_search_and_results(self):
        srv = self.server()
        t = self.start()
        t.expect("> ")
        self.command(t, "vm", "None.")
        self.command(t, "n 127.0.0.1 %d" % srv.port, "127.0.0.1 added")
        self.command(t, "n some.host.name", "Invalid arguments")
        self.command(t, "g", re.compile(r"ClientID: \d+ \((open|firewalled)\)\nNot connected to a server\."))

        login = self.log_in(t, srv)
        # The own record: user hash, ID, port, then tags; "Version" (special tag
        # 0x11) carries 61 in the login only.
        self.assertIn(bytes([3]) + string(b"\x11") + struct.pack("<I", 61), login)

        srv.send(0x34, struct.pack("<II", 5, 9))
        srv.send(0x38, string("Welcome to the test server"))
        t.expect("Welcome to the test server")
        self.command(t, "g", re.compile(r"ClientID: 168496141 \(open\)\nConnected to: 127\.0\.0\.1\n"
                                        r"   Users: 5    Files: 9"))

        # The server names further servers; the list shows all of them.
        other = free_port()
        srv.send(0x32, bytes([1]) + bytes([127, 0, 0, 2]) + struct.pack("<H", other))
        m = self.command(t, "vm", "(2) ")
        t.expect("\t127.0.0.2 : %d" % other, start=m)
        t.expect("(1) Test Server\ta test server\t", start=m)

        # A search: the tree of the type condition AND the text.
        self.command(t, "s", "No search string.")
        m = t.mark()
        t.line("s hello world -Audio")
        opcode, body = srv.next_frame(0x16)
        self.assertEqual(body, bytes([0, 0, 2]) + string("Audio") + string(b"\x03") + bytes([1]) +
                         string("hello world"))
        t.expect("> ", start=m)
        h1, h2 = bytes(range(16)), bytes(range(16, 32))
        srv.send(0x33, file_list([("hello world.mp3", 4000000, h1), ("Hello World live.ogg", 123, h2)]) + b"\x00")
        self.command(t, "vr", "hello world.mp3")
        t.expect("Hello World live.ogg")

        # Leaving the server.
        self.command(t, "x", "> ")
        self.assertTrue(srv.closed.wait(60), t.output)
        self.command(t, "g", "Not connected to a server.")
        self.assertEqual(t.quit(), 0)
        # The list was saved with the servers in it.
        saved = t.read_file("server.met")
        self.assertEqual(saved[0], 0x0E)
        self.assertEqual(struct.unpack("<I", saved[1:5])[0], 2)

    def test_udp_ping_and_extended_search(self):
        main = self.server()
        extra = self.server(users=777, files=4242, listen=False)
        h = bytes(range(40, 56))
        extra.search_results = [("extended find.avi", 700000, h)]
        t = self.start()
        t.expect("> ")
        self.command(t, "n 127.0.0.1 %d" % main.port, "added")
        self.command(t, "n 127.0.0.1 %d" % extra.port, "added")
        self.command(t, "xs", "No search to extend.")

        # Every new entry is pinged at once; the answer shows on the list.
        opcode, body, sender = extra.next_datagram(0x96)
        self.assertEqual(len(body), 4)
        main.next_datagram(0x96)
        answered = re.compile(r"\(2\) \d+\t777\t4242\t0\t\n\t127\.0\.0\.1 : %d\n" % extra.port)
        for _ in range(50):
            m = self.command(t, "vm", re.compile(r"\n> "))
            if answered.search(t.output, m):
                break
            t.drain(0.2)
        self.assertRegex(t.output[m:], answered)

        self.log_in(t, main)
        m = t.mark()
        t.line("s find")
        main.next_frame(0x16)
        t.expect("> ", start=m)
        # The extended search skips the current server and goes by datagram.
        m = t.mark()
        t.line("xs")
        opcode, body, sender = extra.next_datagram(0x98)
        self.assertEqual(body, bytes([1]) + string("find"))
        t.expect("> ", start=m)
        self.command(t, "xs", "No more servers to extend to.")
        self.assertEqual(t.quit(), 0)

    def test_shared_files_are_offered_once_per_session(self):
        srv = self.server()
        t = self.start()
        share = t.path("shared")
        os.mkdir(share)
        with open(os.path.join(share, "song.mp3"), "wb") as f:
            f.write(b"\x55" * 5000)
        t.expect("> ")
        m = self.command(t, "a %s" % share, "> ")
        t.expect("Done loading shared files.", start=m, timeout=60)
        self.command(t, "n 127.0.0.1 %d" % srv.port, "added")
        self.log_in(t, srv)
        opcode, body = srv.next_frame(0x15)
        self.assertEqual(struct.unpack("<I", body[:4])[0], 1)
        self.assertIn(string("song.mp3"), body)
        # The record goes without its local path.
        self.assertNotIn(share.encode(), body)
        # A new session is offered every file again.
        self.command(t, "x", "> ")
        self.assertTrue(srv.closed.wait(60), t.output)
        self.log_in(t, srv)
        opcode, again = srv.next_frame(0x15)
        self.assertEqual(again, body)
        self.assertEqual(t.quit(), 0)

    def test_unreachable_server_and_numbers(self):
        port = free_port()          # nobody listens there
        t = self.start()
        t.expect("> ")
        self.command(t, "n 127.0.0.1 %d" % port, "added")
        self.command(t, "c 0", "Invalid server number")
        self.command(t, "b 5", "Invalid server number")
        self.command(t, "spass 1", "Invalid server number")
        self.command(t, "spass 1 secret", "Password set.")
        m = t.mark()
        t.line("c")
        t.expect("Connecting to 127.0.0.1 ....", start=m)
        t.expect("Can't connect to: 127.0.0.1", start=m, timeout=60)
        self.command(t, "b 1", "Server Removed.")
        self.command(t, "vm", "None.")
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
