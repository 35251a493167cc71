"""The client pool end to end: an independent Python client on 127.0.0.1 is
dialled by the pool or dials the pool's door, completes the hello exchange, and
the pool's listener reports its registration and departure; unreachable users,
low IDs, this client itself and a full pool are answered without a connection.
The clientpool tool runs the program's socket pool, peer door, connect pool and
client pool on a core task thread.

Packet framing: 0xE3 | u32 little-endian length L (counting the opcode) | opcode | body.
Hello: 0x01, 16, user record, u32 server IPv4, u16 server port, 4 check bytes.
Hello answer: 0x4C, user record, u32 server IPv4, u16 server port, 4 check bytes.
User record: 16-byte hash, u32 client ID, u16 port, u32 tag count, tags."""

import os
import socket
import struct
import sys
import unittest

from loopback import closed_by_peer, closed_port
from tool_process import ToolProcess

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_wire import HELLO, HELLO_ANSWER, Frames, frame, hello_check, hello_payload, record  # noqa: E402

OWN_PORT = 4662
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]


def hello(name, client_id, port, answer):
    """A framed hello (or answer) from a fresh user with only a name tag and no server."""
    rec = record(os.urandom(16), client_id, port, name=name, pr=False)
    return frame(hello_payload(rec, port, answer=answer, server=(0, 0)))


class ClientPoolTool(ToolProcess):
    def __init__(self, *args):
        super().__init__("clientpool", *args)
        self.expect("HASH")
        self.port = int(self.expect("PORT").split()[1])

    def ask(self, command, prefix):
        self.send(command)
        return self.expect(prefix)


class ClientPoolEndToEnd(unittest.TestCase):
    def setUp(self):
        self.sockets = []
        self.tool = None

    def tearDown(self):
        for s in self.sockets:
            s.close()
        if self.tool:
            self.tool.close()
            self.assertEqual(self.tool.proc.returncode, 0)

    def start(self, *args):
        self.tool = ClientPoolTool(*args)
        return self.tool

    def listener(self):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(4)
        server.settimeout(10)
        self.sockets.append(server)
        return server

    def answer_dial(self, server, name):
        """Accepts the pool's connection, checks its hello and answers it."""
        conn, _ = server.accept()
        conn.settimeout(10)
        self.sockets.append(conn)
        payload = Frames(conn).next()
        self.assertEqual(payload[0], HELLO)
        self.assertEqual(payload[1], 16)
        self.assertTrue(hello_check(payload, OWN_PORT)[0])
        port = server.getsockname()[1]
        conn.sendall(hello(name, LOCALHOST_ID, port, answer=True))
        return conn

    def dial_door(self, name, port):
        """Dials the pool's door with a hello and reads the answer."""
        conn = socket.create_connection(("127.0.0.1", self.tool.port), timeout=10)
        self.sockets.append(conn)
        conn.sendall(hello(name, LOCALHOST_ID, port, answer=False))
        self.assertEqual(Frames(conn).next()[0], HELLO_ANSWER)
        return conn

    def test_dialled_user_registers_once_and_leaves(self):
        t = self.start()
        server = self.listener()
        port = server.getsockname()[1]
        self.assertEqual(t.ask("connect 127.0.0.1 %d" % port, "RESULT"), "RESULT 1")
        conn = self.answer_dial(server, b"pyA")
        self.assertEqual(t.expect("NEWPEER"), "NEWPEER pyA lingers=0")
        # Now registered: the same user is handed back, no second attempt.
        self.assertEqual(t.ask("connect 127.0.0.1 %d" % port, "RESULT"), "RESULT 0 pyA")
        self.assertEqual(t.ask("count", "COUNT"), "COUNT 1")
        server.settimeout(0.5)
        self.assertRaises(socket.timeout, server.accept)
        conn.close()
        t.expect("GONE pyA")
        self.assertEqual(t.ask("count", "COUNT"), "COUNT 0")
        self.assertEqual(sum(line.startswith("NEWPEER") for line in t.all), 1)

    def test_unreachable_user_is_reported_to_listeners(self):
        t = self.start()
        port = closed_port()
        self.assertEqual(t.ask("connect 127.0.0.1 %d" % port, "RESULT"), "RESULT 1")
        self.assertEqual(t.expect("FAILED"), "FAILED 127.0.0.1 %d" % port)
        self.assertEqual(t.ask("count", "COUNT"), "COUNT 0")
        # The connection never completed its handshake: no departure.
        self.assertFalse(t.saw("GONE"))

    def test_answers_without_a_connection(self):
        cases = [
            # (own ID, command, result)
            ("0x0100007F", "connect 127.0.0.1 %d" % OWN_PORT, "RESULT 3"),  # this client
            ("0x0100007F", "connect 127.0.0.1 4000 0xFFFFFE", "RESULT 3"),  # no server to call back
            ("0x1234", "connect 127.0.0.1 4000 0x42", "RESULT 2"),  # both low
            ("0xFFFFFE", "connect 127.0.0.1 4000 0xFFFFFD", "RESULT 2"),
            ("0xFFFFFE", "connect 127.0.0.1 4000 0xFFFFFE", "RESULT 3"),  # this client, by ID and server
        ]
        for own, command, result in cases:
            with self.subTest(own=own, command=command):
                t = ClientPoolTool("--id", own)
                try:
                    self.assertEqual(t.ask(command, "RESULT"), result)
                    self.assertEqual(t.ask("count", "COUNT"), "COUNT 0")
                finally:
                    t.close()
                self.assertEqual(t.proc.returncode, 0)

    def test_full_pool_drops_the_first_idle_accepted_peer(self):
        # The door and two accepted peers make three connections against a
        # maximum of two: the first idle accepted peer goes.
        t = self.start("--max-con", 2)
        a = self.dial_door(b"pyA", 5001)
        self.assertEqual(t.expect("NEWPEER"), "NEWPEER pyA lingers=1")
        b = self.dial_door(b"pyB", 5002)
        self.assertEqual(t.expect("NEWPEER"), "NEWPEER pyB lingers=1")
        self.assertEqual(t.ask("room", "ROOM"), "ROOM 1")
        self.assertTrue(t.saw("Too many peers dropping: pyA"))
        self.assertFalse(t.saw("Too many peers dropping: pyB"))
        self.assertTrue(closed_by_peer(a, 5))
        t.expect("GONE pyA")
        self.assertFalse(closed_by_peer(b, 0.5))
        self.assertEqual(t.ask("count", "COUNT"), "COUNT 1")

    def test_full_pool_of_held_peers_has_no_room(self):
        # The door and one held outgoing peer against a maximum of one.
        t = self.start("--max-con", 1)
        server = self.listener()
        self.assertEqual(t.ask("connect 127.0.0.1 %d" % server.getsockname()[1], "RESULT"), "RESULT 1")
        conn = self.answer_dial(server, b"pyH")
        t.expect("NEWPEER pyH")
        self.assertEqual(t.ask("connect 127.0.0.1 %d" % closed_port(), "RESULT"), "RESULT 4")
        self.assertTrue(t.saw("Can't make new connection."))
        self.assertFalse(t.saw("Too many peers dropping"))
        self.assertFalse(closed_by_peer(conn, 0.5))


if __name__ == "__main__":
    unittest.main()
