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
import queue
import select
import socket
import struct
import subprocess
import threading
import time
import unittest

from tarnwick_harness import tool

MARKER = 0xE3
HELLO, HELLO_ANSWER = 0x01, 0x4C
OWN_PORT = 4662
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]


def _rem(a, m):
    r = abs(a) % m
    return -r if a < 0 else r


def hello_check(payload, seed):
    """(matched, payload with the computed check bytes) for opcode .. last check byte."""
    b = bytearray(payload)
    x, c, p, ok = seed, b[0], 0, True
    for i in range(len(b) - 1):
        x = _rem(x * 4637 + 2803, 255)
        d = _rem(b[i] + 7741, 255)
        c = ((((p + c) % 256) ^ d) - x) % 256
        p = c
        if i >= len(b) - 5:
            ok = ok and b[i + 1] == c
            b[i + 1] = c
    return ok, bytes(b)


def signed16(port):
    return port - 65536 if port >= 32768 else port


def record(name, client_id, port):
    user_hash = os.urandom(16)
    tag = b"\x02" + struct.pack("<H", 1) + b"\x01" + struct.pack("<H", len(name)) + name
    return user_hash + struct.pack("<IHI", client_id, port, 1) + tag


def hello(name, client_id, port, answer):
    head = bytes([HELLO_ANSWER]) if answer else bytes([HELLO, 16])
    payload = head + record(name, client_id, port) + struct.pack("<IH", 0, 0) + b"\0" * 4
    _, payload = hello_check(payload, signed16(port))
    return struct.pack("<BI", MARKER, len(payload)) + payload


def read_frame(sock, timeout=10.0):
    """One payload (opcode first); the length is checked before it is waited for."""
    end = time.monotonic() + timeout
    data = b""
    need = 5
    while len(data) < need:
        left = end - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            raise AssertionError("no packet within %.1fs" % timeout)
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection ended")
        data += chunk
        if len(data) >= 5 and need == 5:
            marker, length = struct.unpack_from("<BI", data)
            if marker != MARKER or not 0 < length < 4096:
                raise AssertionError("bad header %r" % data[:5])
            need = 5 + length
    return data[5:need]


def ends_within(sock, timeout):
    """True when the other side closes the connection within the time."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return False
        try:
            if not sock.recv(65536):
                return True
        except ConnectionResetError:
            return True


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class ClientPoolTool:
    def __init__(self, *args):
        self.proc = subprocess.Popen([tool("clientpool")] + [str(a) for a in args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        self.all = []
        threading.Thread(target=self._pump, daemon=True).start()
        self.expect("HASH")
        self.port = int(self.expect("PORT").split()[1])

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.all.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def expect(self, prefix, timeout=10.0):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %.1fs; output: %r" % (prefix, timeout, self.all[-20:]))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("clientpool ended before %r; output: %r" % (prefix, self.all[-20:]))
            if line.startswith(prefix):
                return line

    def ask(self, command, prefix):
        self.send(command)
        return self.expect(prefix)

    def saw(self, prefix):
        return any(line.startswith(prefix) for line in self.all)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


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
        payload = read_frame(conn)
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
        self.assertEqual(read_frame(conn)[0], HELLO_ANSWER)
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
        self.assertTrue(ends_within(a, 5))
        t.expect("GONE pyA")
        self.assertFalse(ends_within(b, 0.5))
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
        self.assertFalse(ends_within(conn, 0.5))


if __name__ == "__main__":
    unittest.main()
