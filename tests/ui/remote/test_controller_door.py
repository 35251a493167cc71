"""The controller door of the real client against an independent controller
(controller_peer.py) and index server: a door that can't listen says so in one
line, a search that does not read sends nothing to the server, and connections
that never log in can neither hold memory nor keep a real controller out."""

import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server"))

import controller_peer as cp  # noqa: E402
from controller_peer import Controller, string  # noqa: E402
from index_server import IndexServer, server_record  # noqa: E402
from tarnwick_harness import ENTER, WELCOME, TarnwickTestCase, free_port  # noqa: E402

NAME, PASSWORD = "boss", "wren-secret"
CLIENT_ID = 0x0A0B0C0D
SILENT = 150
MEMORY_LIMIT = 64 * 1024 * 1024
LOGIN_TIME_LIMIT = 10.0


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class ControllerDoorTest(TarnwickTestCase):
    def start_client(self, aport, extra=()):
        args = ["port %d" % free_port(), "aport %d" % aport, "pass %s %s" % (NAME, PASSWORD), "-"] + list(extra)
        return self.start(args=args)

    def logged_in(self, port):
        c = Controller(port)
        self.addCleanup(c.close)
        c.login(NAME, PASSWORD)
        c.next(cp.E_OPTIONS)
        return c

    def test_a_door_that_cannot_listen_says_so(self):
        taken = socket.socket()
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        port = taken.getsockname()[1]
        t = self.start_client(port)
        t.expect(WELCOME + "\n" + ENTER + "\n")
        t.expect("> ")
        line = "ERROR: can't listen on port %d. Port is probably in use. " \
               "Change controller port by typing: 'aport ####' at the prompt, then restart.\n" % port
        self.assertEqual(t.output.count(line), 1, t.output)
        self.assertEqual(t.quit(), 0)

    def test_a_search_that_does_not_read_sends_nothing(self):
        srv = IndexServer()
        self.addCleanup(srv.close)
        aport = free_port()
        t = self.start_client(aport)
        t.expect("> ")
        c = self.logged_in(aport)
        c.command("n 127.0.0.1 %d" % srv.port)
        c.printed_until("added")
        c.command("c 1")
        self.assertTrue(srv.accepted.wait(10), t.output)
        srv.next_frame(0x01)
        srv.send(0x41, server_record("Test Server"))
        srv.send(0x40, struct.pack("<I", CLIENT_ID))
        srv.next_frame(0x14)

        # An unknown node kind, a text longer than the body, nothing, and
        # nesting far beyond what is read; then extensions of no search.
        for tree in (bytes([99]), bytes([1]) + struct.pack("<H", 40) + b"short", b"", bytes(2 * 5000)):
            c.send(cp.SEARCH, tree)
            c.send(cp.SEARCH_ALT, tree)
        c.send(cp.EXTEND_SEARCH)
        c.send(cp.EXTEND_SEARCH_ALT)
        c.command("g")
        c.printed_until("Users:")
        # The same controller's good search still goes out. The client handles
        # the controller's packets in order and sends on one session: whatever
        # the bad ones made would have come before it.
        good = bytes([1]) + string("wren")
        c.send(cp.SEARCH, good)
        frames = []
        while True:
            opcode, body = srv.next_frame()
            if opcode == 0x16 and body == good:
                break
            frames.append(opcode)
        self.assertNotIn(0x16, frames)
        self.assertNotIn(0x1A, frames)
        self.assertTrue(srv.datagrams.empty() or all(d[0] == 0x96 for d in list(srv.datagrams.queue)))
        self.assertEqual(t.quit(), 0)

    def test_connections_that_never_log_in(self):
        aport = free_port()
        t = self.start_client(aport)
        t.expect("> ")
        base = resident_bytes(t.proc.pid)
        silent = []
        for n in range(SILENT):
            s = socket.create_connection(("127.0.0.1", aport), timeout=10)
            self.addCleanup(s.close)
            silent.append(s)
        # Half of them start a first packet announcing 8 MiB and send what
        # they can of it (2 MiB each, together well beyond the memory limit).
        left = {}
        for s in silent[1::2]:
            s.setblocking(False)
            left[s] = struct.pack("<BIB", 0xE3, 8 * 1024 * 1024, cp.LOGIN) + bytes(2 * 1024 * 1024)
        deadline = time.monotonic() + 5
        while left and time.monotonic() < deadline:
            for s in list(left):
                try:
                    sent = s.send(left[s][:65536])
                except BlockingIOError:
                    continue
                except OSError:
                    del left[s]
                    continue
                left[s] = left[s][sent:]
                if not left[s]:
                    del left[s]
        time.sleep(1)
        used = resident_bytes(t.proc.pid)
        self.assertLess(used, MEMORY_LIMIT, "resident %d bytes (%d at start)" % (used, base))

        # A real controller gets in at once, and works.
        began = time.monotonic()
        c = self.logged_in(aport)
        # Well before the silent ones' login limit (10 s) frees the door.
        self.assertLess(time.monotonic() - began, 7)
        c.command("aport")
        c.printed_until(str(aport))

        # Connections that stay silent are closed within the login time limit.
        last = socket.create_connection(("127.0.0.1", aport), timeout=LOGIN_TIME_LIMIT + 5)
        self.addCleanup(last.close)
        began = time.monotonic()
        try:
            self.assertEqual(last.recv(1), b"")
        except ConnectionResetError:
            pass
        waited = time.monotonic() - began
        self.assertGreater(waited, LOGIN_TIME_LIMIT - 1)
        self.assertLess(waited, LOGIN_TIME_LIMIT + 4)
        self.assertLess(resident_bytes(t.proc.pid), MEMORY_LIMIT)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
