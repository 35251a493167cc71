"""Friends, browsing and private messages end to end: the real client against
independent Python peers on loopback.

The client loads "friend.met" (a user list on disk: 0x0E, u32 count, then per
user u32 client ID, u16 port, 16-byte hash, u32 tag count, tags), dials the
friend when asked to browse, asks for its directory list (0x5D) and for one
directory's files (0x5E + string), shows the answers, starts a download of a
browsed file, refuses private messages (0x4E -> 0x53) under pmAllow 2, makes a
peer that shows its directories unasked a friend, and writes the friends back
to "friend.met" at exit.

Packet framing: 0xE3 | u32 little-endian length (counting the opcode) | opcode | body.
A string is a u16 length and its bytes."""

import os
import random
import socket
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "download"))

import pref_met  # noqa: E402
from loopback import dial  # noqa: E402
from peer_wire import (HELLO, HELLO_ANSWER, Frames, frame, hello_payload, record,  # noqa: E402
                       signed16, string, tag_int, tag_string)
from tarnwick_harness import TarnwickTestCase, free_port  # noqa: E402

MESSAGE, MESSAGE_REFUSED = 0x4E, 0x53
PING, PONG = 0x62, 0x63
ASK_SHARED_DIRS, ASK_SHARED_DIR_FILES = 0x5D, 0x5E
SHARED_DIR_LIST, SHARED_FILE_LIST = 0x5F, 0x60
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]


def friend_met(users):
    """The disk form of a user list: (client ID, port, hash, name) each."""
    out = b"\x0e" + struct.pack("<I", len(users))
    for client_id, port, user_hash, name in users:
        out += struct.pack("<IH", client_id, port) + user_hash
        out += struct.pack("<I", 1) + tag_string(b"\x01", name)
    return out


def parse_friend_met(data):
    """[(client ID, port, hash, tags)] of a user list on disk; every byte used."""
    reader = pref_met.Reader(data)
    if reader.u8() != 0x0E:
        raise AssertionError("no user list marker")
    users = []
    for _ in range(reader.u32()):
        client_id, port = reader.u32(), reader.u16()
        user_hash = reader.take(16)
        tags = dict((name, value) for name, _, value in (reader.tag() for _ in range(reader.u32())))
        users.append((client_id, port, user_hash, tags))
    if reader.pos != len(data):
        raise AssertionError("bytes after the list")
    return users


def file_wire(file_hash, name, size):
    """A file record in its wire form: hash, u32 0, u16 0, tags."""
    tags = [tag_string(b"\x01", name), tag_int(b"\x02", size)]
    return file_hash + struct.pack("<IHI", 0, 0, len(tags)) + b"".join(tags)


def write_pref_met(directory, door_port, pm_allow):
    user_hash = bytes(random.randrange(1, 256) for _ in range(16))
    user = [(pref_met.NAME, pref_met.STRING, "host"), (pref_met.VERSION, pref_met.INT, 10501)]
    options = [("doorPort", pref_met.INT, door_port), ("pmAllow", pref_met.INT, pm_allow)]
    with open(os.path.join(directory, "pref.met"), "wb") as f:
        f.write(pref_met.make_pref_met(0, 0, user_hash, user, options))


class PythonPeer:
    """One independent client: a user hash, a listening port and the record it
    shows in its handshake."""

    def __init__(self, name):
        self.name = name
        self.hash = bytes(random.randrange(1, 256) for _ in range(16))
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.sock = None
        self.frames = None

    def record(self):
        return record(self.hash, LOCALHOST_ID, self.port, name=self.name)

    def accept(self, timeout=20):
        """Takes the client's call and answers its hello."""
        self.server.settimeout(timeout)
        self.sock, _ = self.server.accept()
        self.frames = Frames(self.sock)
        hello = self.frames.next(timeout)
        assert hello[0] == HELLO, hello[:2]
        self.send(hello_payload(self.record(), self.port, answer=True))

    def call(self, port):
        """Calls the client at its door and completes the handshake."""
        self.sock = dial(port)
        self.frames = Frames(self.sock)
        self.send(hello_payload(self.record(), self.port))
        answer = self.frames.next()
        assert answer[0] == HELLO_ANSWER, answer[:2]

    def send(self, payload):
        self.sock.sendall(frame(payload))

    def next_of(self, opcode, timeout=10.0):
        """The next packet with that opcode, skipping others."""
        while True:
            payload = self.frames.next(timeout)
            if payload[0] == opcode:
                return payload

    def close(self):
        for s in (self.sock, self.server):
            if s:
                s.close()


class FriendsEndToEnd(TarnwickTestCase):
    def peer(self, name):
        p = PythonPeer(name)
        self.addCleanup(p.close)
        return p

    def test_browse_a_friend_refuse_messages_and_keep_friends(self):
        work = self.private_dir()
        door = free_port()
        write_pref_met(work, door, 2)
        friend = self.peer(b"pyfriend")
        # Known by address only, as after "afr" of a peer long gone.
        with open(os.path.join(work, "friend.met"), "wb") as f:
            f.write(friend_met([(LOCALHOST_ID, friend.port, bytes(16), b"old name")]))
        t = self.start(workdir=work)
        t.expect("> ")

        listed = t.command("gfr")
        # The port is shown as a signed 16-bit number.
        self.assertIn("(1)\t127.0.0.1\t%d\t [not connected]" % signed16(friend.port), listed)
        self.assertIn("Attempting to view invalid friend index: 2", t.command("gfr 2"))

        # Browsing dials the friend and asks for its directories.
        shown = t.command("gfr 1")
        self.assertIn("Waiting for connection.", shown)
        self.assertIn("fetching requested dirs...", shown)
        friend.accept()
        self.assertEqual(friend.next_of(ASK_SHARED_DIRS), bytes([ASK_SHARED_DIRS]))
        long_name = b"d" * 250
        names = [b"/music", b"evil\x1b[2Jname", long_name]
        friend.send(bytes([SHARED_DIR_LIST]) + struct.pack("<I", len(names)) + b"".join(string(n) for n in names))
        t.expect("> ")
        for _ in range(50):
            shown = t.command("gfr 1")
            if "directories:" in shown:
                break
        self.assertIn("3 directories:\n1) /music\n2) evil?[2Jname\n3) %s\n" % ("d" * 200), shown)
        self.assertNotIn("\x1b", shown)
        self.assertIn("(1)\tpyfriend\t [connected]", t.command("gfr"))

        # One directory's files.
        shown = t.command("gfr 1 1")
        self.assertIn("Asking pyfriend for file list.", shown)
        self.assertIn("fetching requested files...", shown)
        ask = friend.next_of(ASK_SHARED_DIR_FILES)
        self.assertEqual(ask[1:], string(b"/music"))
        file_hash = bytes(range(0xA0, 0xB0))
        friend.send(bytes([SHARED_FILE_LIST]) + string(b"/music") + struct.pack("<I", 1)
                    + file_wire(file_hash, b"song.mp3", 123456))
        for _ in range(50):
            shown = t.command("gfr 1 1")
            if "files:" in shown:
                break
        self.assertIn("1 files:", shown)
        self.assertIn("song.mp3", shown)
        self.assertIn("Attempting to download invalid file: 2", t.command("gfr 1 1 2"))
        self.assertIn("Attempting to view invalid directory index: x", t.command("gfr 1 x"))
        t.command("gfr 1 1 1")
        downloads = ""
        for _ in range(50):
            downloads = t.command("vd")
            if "song.mp3" in downloads:
                break
        self.assertIn("song.mp3", downloads)

        # pmAllow 2: nobody without a session is heard, friend or not.
        friend.send(bytes([MESSAGE]) + string(b"hello there"))
        self.assertEqual(friend.next_of(MESSAGE_REFUSED), bytes([MESSAGE_REFUSED]))

        # A stranger that shows its directories unasked is ignored: no friend is
        # made of it (its message is still refused afterwards).
        stranger = self.peer(b"stranger")
        stranger.call(door)
        stranger.send(bytes([SHARED_DIR_LIST]) + struct.pack("<I", 1) + string(b"/open"))
        stranger.send(bytes([MESSAGE]) + string(b"x" * 250))
        self.assertEqual(stranger.next_of(MESSAGE_REFUSED), bytes([MESSAGE_REFUSED]))
        listed = t.command("gfr")
        self.assertNotIn("(2)", listed)
        self.assertNotIn("stranger", listed)
        t.command("rfr 7")
        self.assertEqual(t.quit(), 0)

        users = parse_friend_met(t.read_file("friend.met"))
        self.assertEqual([(u[0], u[1], u[2]) for u in users], [(LOCALHOST_ID, friend.port, friend.hash)])
        self.assertEqual(users[0][3]["\x01"], "pyfriend")
        self.assertFalse(os.path.exists(t.path("friend.met.bak")))

    def test_damaged_friend_met_is_kept_aside_and_messages_are_heard(self):
        work = self.private_dir()
        door = free_port()
        write_pref_met(work, door, 0)
        whole = friend_met([(LOCALHOST_ID, 4001, bytes(range(16)), b"first"),
                            (LOCALHOST_ID, 4002, bytes(range(1, 17)), b"second")])
        with open(os.path.join(work, "friend.met"), "wb") as f:
            f.write(whole[:-3])
        t = self.start(workdir=work)
        t.expect("> ")
        path = os.path.join(work, "friend.met")
        t.expect("ERROR: %s can't be read whole; kept aside as %s.damaged" % (path, path))
        # The friend read whole before the damage is used.
        listed = t.wait_for("gfr", "(1)")
        self.assertNotIn("(2)", listed)

        # pmAllow 0: a message is taken without a refusal; the ping sent after
        # it is answered first.
        caller = self.peer(b"caller")
        caller.call(door)
        caller.send(bytes([MESSAGE]) + string(b"hi"))
        caller.send(bytes([PING]))
        self.assertEqual(caller.frames.next(), bytes([PONG]))

        # The damaged file is kept for the user as it was; the list saved holds
        # the friend that could be read.
        self.assertEqual(t.quit(), 0)
        self.assertEqual(t.read_file("friend.met.damaged"), whole[:-3])
        self.assertEqual([u[:3] for u in parse_friend_met(t.read_file("friend.met"))],
                         [(LOCALHOST_ID, 4001, bytes(range(16)))])


if __name__ == "__main__":
    unittest.main()
