"""The hello handshake end to end: an independent Python client speaks the hello
exchange byte for byte against the program's peer connections, run by the
peerhello tool (a socket pool on a core task thread with a peer door or one
outgoing peer connection).

Packet framing: 0xE3 | u32 little-endian length L (counting the opcode) | opcode | body.
Hello: 0x01, 16, user record, u32 server IPv4, u16 server port, 4 check bytes.
Hello answer: 0x4C, user record, u32 server IPv4, u16 server port, 4 check bytes.
User record: 16-byte hash, u32 client ID, u16 port, u32 tag count, tags
(u8 type, u16 name length, name, value)."""

import os
import select
import socket
import struct
import sys
import time
import unittest

from loopback import closed_port, dial
from tool_process import ToolProcess

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_wire import (HELLO, HELLO_ANSWER, MARKER, Frames, frame, hello_check, hello_payload,  # noqa: E402
                       next_of, record, signed16, string)

ID_MISMATCH, PING, PONG = 0x6B, 0x62, 0x63
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]


# ---- what the program sends --------------------------------------------------------

def parse_record(data, at):
    """(hash, id, port, tags, end) of a user record starting at data[at]."""
    user_hash = data[at:at + 16]
    client_id, port, count = struct.unpack_from("<IHI", data, at + 16)
    at += 26
    tags = {}
    for _ in range(count):
        kind = data[at]
        (nlen,) = struct.unpack_from("<H", data, at + 1)
        name = data[at + 3:at + 3 + nlen]
        at += 3 + nlen
        if kind == 2:
            (vlen,) = struct.unpack_from("<H", data, at)
            tags[name] = data[at + 2:at + 2 + vlen]
            at += 2 + vlen
        elif kind == 3:
            tags[name] = struct.unpack_from("<I", data, at)[0]
            at += 4
        else:
            raise AssertionError("unexpected tag type %d" % kind)
    return user_hash, client_id, port, tags, at


def closed_without_bytes(sock, timeout=30.0):
    """True when the other side ends the connection within the time (generous: the
    machine may be loaded) without sending anything."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return False
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            return True
        if data:
            raise AssertionError("unexpected bytes %r" % data[:40])
        return True


def still_open(sock, seconds):
    """True when nothing arrives and the connection stays up for that long."""
    return not select.select([sock], [], [], seconds)[0]


# ---- the tool ---------------------------------------------------------------------

class PeerHello(ToolProcess):
    def __init__(self, *args):
        super().__init__("peerhello", *args)
        self.hash = bytes.fromhex(self.expect("HASH").split()[1])

    def newpeer(self, timeout=10.0):
        fields = self.expect("NEWPEER", timeout).split()[1:]
        return dict(f.split("=", 1) for f in fields)


def user_hash(n):
    return bytes((n * 7 + i) & 0xFF for i in range(16))


class DoorCase(unittest.TestCase):
    ARGS = ()

    def setUp(self):
        self.tool = PeerHello("door", *self.ARGS)
        self.port = int(self.tool.expect("PORT").split()[1])
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        self.assertEqual(self.tool.close(), 0)

    def connect(self):
        s = dial(self.port)
        self.socks.append(s)
        return s

    def check_answer(self, payload, own_port, own_id, server):
        self.assertEqual(payload[0], HELLO_ANSWER)
        h, cid, port, tags, end = parse_record(payload, 1)
        self.assertEqual(h, self.tool.hash)
        self.assertEqual((cid, port), (own_id, own_port))
        self.assertEqual(tags[b"\x01"], b"tarn")
        self.assertEqual(tags[b"pr"], 1)
        self.assertEqual(struct.unpack_from("<IH", payload, end), server)
        self.assertEqual(len(payload), end + 6 + 4)
        ok, _ = hello_check(payload, signed16(own_port))
        self.assertTrue(ok, "the answer's check bytes")


class HelloThroughTheDoor(DoorCase):
    ARGS = ("--port", "50000", "--server", "0x0A0B0C0D", "4242")

    def test_hellos_are_answered_and_checked_with_the_senders_signed_port(self):
        # (our port, how the check is made, expected verified)
        cases = [(4662, "right", "1"), (40000, "right", "1"), (32768, "right", "1"),
                 (40000, "unsigned seed", "0"), (4662, "wrong", "0"), (4662, "missing", "0"),
                 (4662, "cut short", "0")]
        for n, (port, how, verified) in enumerate(cases):
            with self.subTest(port=port, how=how):
                s = self.connect()
                # Low IDs, one per case: two records with the same high ID and port
                # name the same user, whose second connection would be refused.
                rec = record(user_hash(n), 1000 + n, port, name=b"py%d" % n)
                if how == "unsigned seed":
                    payload = hello_payload(rec, port, seed=port)
                elif how == "wrong":
                    payload = hello_payload(rec, port)
                    payload = payload[:-1] + bytes([payload[-1] ^ 0x20])
                elif how == "missing":
                    payload = hello_payload(rec, port, check=False)
                elif how == "cut short":
                    payload = hello_payload(rec, port)[:-2]
                else:
                    payload = hello_payload(rec, port)
                s.sendall(frame(payload))
                answer = Frames(s).next()
                self.check_answer(answer, 50000, LOCALHOST_ID, (0x0A0B0C0D, 4242))
                peer = self.tool.newpeer()
                self.assertEqual(peer["name"], "py%d" % n)
                self.assertEqual(peer["verified"], verified)
                self.assertEqual(peer["pr"], "1")
                self.assertEqual(peer["port"], str(port))
                self.assertEqual(peer["id"], str(1000 + n))
                self.assertEqual(peer["server"], "%d:%d" % (0x05060708, 4661))
                self.assertEqual(peer["hash"].lower(), user_hash(n).hex())
                self.assertEqual(peer["lingers"], "1")
                # An unverified peer stays connected all the same.
                self.assertTrue(still_open(s, 0.3))

    def test_a_high_id_that_is_not_the_senders_address_hears_of_it(self):
        for n, (cid, mismatch) in enumerate([(LOCALHOST_ID, False), (LOCALHOST_ID + (4 << 24), True),
                                             (0x00FFFFFF, False), (0, False)]):
            with self.subTest(id=hex(cid)):
                s = self.connect()
                s.sendall(frame(hello_payload(record(user_hash(20 + n), cid, 4662), 4662)))
                frames = Frames(s)
                self.assertEqual(frames.next()[0], HELLO_ANSWER)
                peer = self.tool.newpeer()
                # An ID of 0 stands for the address the peer connects from.
                self.assertEqual(peer["id"], str(LOCALHOST_ID if cid == 0 else cid))
                if mismatch:
                    self.assertEqual(frames.next(), bytes([ID_MISMATCH]))
                else:
                    self.assertTrue(still_open(s, 0.3))

    def test_a_second_connection_of_the_same_user_is_refused(self):
        rec = record(user_hash(40), LOCALHOST_ID, 4662)
        first = self.connect()
        first.sendall(frame(hello_payload(rec, 4662)))
        self.assertEqual(Frames(first).next()[0], HELLO_ANSWER)
        self.tool.newpeer()
        second = self.connect()
        second.sendall(frame(hello_payload(rec, 4662)))
        self.assertTrue(closed_without_bytes(second))
        self.assertTrue(still_open(first, 0.3))
        self.assertEqual(sum(line.startswith("NEWPEER") for line in self.tool.all), 1)


class BrokenHellosAreDropped(DoorCase):
    def test_bad_first_packets_close_the_connection_without_an_answer(self):
        good = hello_payload(record(user_hash(1), LOCALHOST_ID, 4662), 4662)
        hash_id_port = user_hash(2) + struct.pack("<IH", LOCALHOST_ID, 4662)
        cases = {
            "other opcode": frame(bytes([PING])),
            "hello without marker": frame(bytes([HELLO, 15]) + good[2:]),
            "opcode only": frame(bytes([HELLO])),
            "cut in the record": frame(good[:30]),
            "cut before the server port": frame(good[:-5]),
            "tag count beyond the packet": frame(bytes([HELLO, 16]) + hash_id_port + struct.pack("<I", 0xFFFFFFFF)),
            "string of length 0xFFFF": frame(bytes([HELLO, 16]) + hash_id_port + struct.pack("<I", 1)
                                             + b"\x02" + string(b"\x01") + b"\xff\xff" + b"x" * 64),
            "string longer than the packet": frame(bytes([HELLO, 16]) + hash_id_port + struct.pack("<I", 1)
                                                   + b"\x02" + string(b"\x01") + b"\x00\xf0" + b"x" * 64),
            "unknown tag type": frame(bytes([HELLO, 16]) + hash_id_port + struct.pack("<I", 1)
                                      + b"\x63" + string(b"zz") + b"\0" * 16),
            "length beyond the cap": struct.pack("<BIB", MARKER, 0x7FFFFFFF, HELLO) + b"\x10" * 100,
            "wrong framing byte": b"\xe5" + good,
        }
        for what, data in cases.items():
            with self.subTest(what):
                s = self.connect()
                s.sendall(data)
                self.assertTrue(closed_without_bytes(s), what)
        self.assertFalse(self.tool.saw("NEWPEER"))
        # The door still serves well-formed hellos.
        s = self.connect()
        s.sendall(frame(good))
        self.assertEqual(Frames(s).next()[0], HELLO_ANSWER)
        self.assertEqual(self.tool.newpeer()["verified"], "1")

    def test_a_long_or_pathlike_name_is_only_cut_and_shown(self):
        s = self.connect()
        s.sendall(frame(hello_payload(record(user_hash(3), LOCALHOST_ID, 4662, name=b"../" * 1000), 4662)))
        self.assertEqual(Frames(s).next()[0], HELLO_ANSWER)
        peer = self.tool.newpeer()
        self.assertEqual(peer["name"], ("../" * 1000)[:128])
        self.assertEqual(peer["verified"], "1")

    def test_a_user_record_beyond_its_limits_is_refused(self):
        # 4 KB at most, 48 tags at most; each record here passes the other limit.
        for what, rec in [
                ("a name of 6,000 bytes", record(user_hash(5), LOCALHOST_ID, 4662, name=b"../" * 2000)),
                ("49 tags", record(user_hash(6), LOCALHOST_ID, 4662, pr=False,
                                   extra=b"".join(struct.pack("<BHBB", 5, 1, 0x30 + i % 10, 1) for i in range(48)),
                                   count=49))]:
            with self.subTest(what):
                s = self.connect()
                s.sendall(frame(hello_payload(rec, 4662)))
                self.assertTrue(closed_without_bytes(s), what)
        self.assertFalse(self.tool.saw("NEWPEER"))

    def test_a_hello_trickled_byte_by_byte_is_answered(self):
        s = self.connect()
        data = frame(hello_payload(record(user_hash(4), LOCALHOST_ID, 4662), 4662))
        for i in range(len(data)):
            s.send(data[i:i + 1])
            time.sleep(0.002)
        self.assertEqual(Frames(s).next()[0], HELLO_ANSWER)
        self.assertEqual(self.tool.newpeer()["verified"], "1")


class IdleClose(DoorCase):
    # Each elapsed millisecond counts as 50: the 10 s a connection that dialled
    # in has to say hello are 0.2 s, 120 s after the last packet 2.4 s. A pong
    # every 0.2 s keeps a connection well within that, even when the test is
    # scheduled late.
    ARGS = ("--idle-scale", "50")

    def test_a_silent_connection_is_closed(self):
        s = self.connect()
        start = time.monotonic()
        self.assertTrue(closed_without_bytes(s, timeout=60))
        # Not at once: once its time to say hello is over.
        self.assertGreater(time.monotonic() - start, 0.1)
        self.tool.expect("DELETED")

    def test_a_talking_peer_stays_and_is_closed_after_it_falls_silent(self):
        s = self.connect()
        s.sendall(frame(hello_payload(record(user_hash(5), LOCALHOST_ID, 4662), 4662)))
        self.assertEqual(Frames(s).next()[0], HELLO_ANSWER)
        self.tool.newpeer()
        # Pongs keep the connection alive and, unlike pings, ask for no answer:
        # for more than twice the time a silent peer gets.
        stop = time.monotonic() + 5.0
        while time.monotonic() < stop:
            time.sleep(0.2)
            s.sendall(frame(bytes([PONG])))
        self.assertTrue(still_open(s, 0.2))
        start = time.monotonic()
        self.assertTrue(closed_without_bytes(s, timeout=60))
        self.assertGreater(time.monotonic() - start, 1.2)
        self.tool.expect("GONE pyuser")
        self.tool.expect("DELETED")


class DoorRoom(DoorCase):
    # With a maximum of 1 the door accepts while the pool holds fewer than 2
    # connections, the door itself counted.
    ARGS = ("--max-con", "1")

    def test_the_door_refuses_beyond_the_ceiling(self):
        first = self.connect()
        frames = Frames(first)
        # The answer shows the first connection is in the pool.
        first.sendall(frame(hello_payload(record(user_hash(6), LOCALHOST_ID, 4662), 4662)))
        self.assertEqual(frames.next(timeout=60)[0], HELLO_ANSWER)
        second = self.connect()
        self.assertTrue(closed_without_bytes(second))
        # The first is still served.
        first.sendall(frame(bytes([PING])))
        self.assertEqual(next_of(frames, (PONG,), timeout=60)[0], PONG)


class OutgoingHello(unittest.TestCase):
    def setUp(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(10)
        self.lport = self.listener.getsockname()[1]

    def tearDown(self):
        self.listener.close()

    def dial_in(self, *args):
        tool_ = PeerHello("connect", self.lport, *args)
        conn, _ = self.listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return tool_, conn

    def check_hello(self, payload, own_port, own_id, server, own_hash):
        self.assertEqual(payload[:2], bytes([HELLO, 16]))
        h, cid, port, tags, end = parse_record(payload, 2)
        self.assertEqual((h, cid, port), (own_hash, own_id, own_port))
        self.assertEqual(tags[b"\x01"], b"tarn")
        self.assertEqual(tags[b"pr"], 1)
        self.assertEqual(struct.unpack_from("<IH", payload, end), server)
        self.assertEqual(len(payload), end + 10)
        self.assertTrue(hello_check(payload, signed16(own_port))[0])

    def test_our_hello_and_their_answer(self):
        for own_port in (4662, 61000):
            with self.subTest(port=own_port):
                tool_, conn = self.dial_in("--port", own_port, "--server", "0x01020304", "4661", "--verbose")
                try:
                    frames = Frames(conn)
                    self.check_hello(frames.next(), own_port, LOCALHOST_ID, (0x01020304, 4661), tool_.hash)
                    answer = hello_payload(record(user_hash(7), LOCALHOST_ID, self.lport, pr=False), self.lport,
                                           answer=True)
                    conn.sendall(frame(answer))
                    peer = tool_.newpeer()
                    self.assertEqual((peer["verified"], peer["pr"], peer["lingers"]), ("1", "0", "0"))
                    self.assertEqual(peer["port"], str(self.lport))
                    # A second answer reads the record again; the pool already has it.
                    conn.sendall(frame(answer))
                    tool_.expect("Peer already on list")
                    self.assertTrue(still_open(conn, 0.3))
                finally:
                    conn.close()
                    self.assertEqual(tool_.close(), 0)

    def test_their_hello_on_our_connection_is_answered(self):
        tool_, conn = self.dial_in()
        try:
            frames = Frames(conn)
            self.assertEqual(frames.next()[0], HELLO)
            conn.sendall(frame(hello_payload(record(user_hash(8), LOCALHOST_ID, 4663), 4663)))
            self.assertEqual(frames.next()[0], HELLO_ANSWER)
            self.assertEqual(tool_.newpeer()["verified"], "1")
        finally:
            conn.close()
            self.assertEqual(tool_.close(), 0)

    def test_wrong_answers_close_the_connection(self):
        rec = record(user_hash(9), LOCALHOST_ID, 4662)
        for what, data in {"other opcode": frame(bytes([PING])),
                           "answer cut in the record": frame(bytes([HELLO_ANSWER]) + rec[:20])}.items():
            with self.subTest(what):
                tool_, conn = self.dial_in()
                try:
                    Frames(conn).next()
                    conn.sendall(data)
                    self.assertTrue(closed_without_bytes(conn))
                    tool_.expect("DELETED")
                    self.assertFalse(tool_.saw("NEWPEER"))
                finally:
                    conn.close()
                    self.assertEqual(tool_.close(), 0)

    def test_a_connection_nobody_holds_closes_after_the_handshake(self):
        tool_, conn = self.dial_in("--release")
        try:
            Frames(conn).next()
            conn.sendall(frame(hello_payload(record(user_hash(10), LOCALHOST_ID, 4662), 4662, answer=True)))
            tool_.newpeer()
            self.assertTrue(closed_without_bytes(conn))
            tool_.expect("GONE pyuser")
            tool_.expect("DELETED")
        finally:
            conn.close()
            self.assertEqual(tool_.close(), 0)

    def test_a_failed_attempt_reports_the_dialled_address(self):
        port = closed_port()
        tool_ = PeerHello("connect", port)
        try:
            # The connection is deleted before the core handles the posted failure.
            tool_.expect("DELETED")
            tool_.expect("CONNECT_FAILED 127.0.0.1 %d" % port)
        finally:
            self.assertEqual(tool_.close(), 0)


if __name__ == "__main__":
    unittest.main()
