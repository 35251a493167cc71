"""The index-server session end to end: an independent index server written here
(standard library only) talks to the serversession tool, which runs the program's
session over its socket pool and prints what the session hands to the server
pool, the gateway and the transfer side.

Frame: 0xE3 | u32 little-endian length (opcode + body) | opcode | body.
"""

import socket
import struct
import subprocess
import unittest

from index_server import file_list, frame, int_tag, str_tag, string
from tarnwick_harness import tool
from tool_process import ToolProcess

MARKER = 0xE3
USER_HASH = bytes(range(0x10, 0x20))
USER_NAME = "tester"
OWN_PORT = 4662
TIMEOUT = 10


def own_record(version):
    tags = [str_tag(b"\x01", USER_NAME), int_tag(b"\x11", version), int_tag(b"pr", 1)]
    return USER_HASH + struct.pack("<IH", 0, OWN_PORT) + struct.pack("<I", len(tags)) + b"".join(tags)


def ip_bytes(dotted):
    return bytes(int(p) for p in dotted.split("."))


class Server:
    """One listening index server and the session tool dialled to it."""

    def __init__(self, *options):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(TIMEOUT)
        self.port = self.listener.getsockname()[1]
        # The tool's own send() writes a command line; send() here is the wire.
        self.tool = ToolProcess("serversession", self.port, USER_HASH.hex(), USER_NAME, OWN_PORT, *options,
                                timeout=TIMEOUT)
        self.proc = self.tool.proc
        self.all = self.tool.all
        try:
            self.sock, _ = self.listener.accept()
        except OSError:
            self.listener.close()
            self.tool.close()
            raise
        self.sock.settimeout(TIMEOUT)
        self.buffer = b""

    def close(self):
        for s in (self.sock, self.listener):
            try:
                s.close()
            except OSError:
                pass
        self.tool.close()

    # -- the tool's output ------------------------------------------------------

    def expect(self, prefix, timeout=TIMEOUT):
        """The next line that starts with prefix; lines before it are skipped."""
        return self.tool.expect(prefix, timeout)

    def until(self, prefix):
        """Every line up to and including the next one starting with prefix."""
        return self.tool.until(prefix)

    def command(self, text):
        self.tool.send(text)
        return self.until("DONE")

    # -- the wire ---------------------------------------------------------------

    def send(self, opcode, body=b""):
        self.sock.sendall(frame(opcode, body))

    def send_raw(self, data):
        self.sock.sendall(data)

    def _fill(self, count):
        while len(self.buffer) < count:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("closed")
            self.buffer += data

    def read_frame(self):
        """(opcode, body, the whole frame)."""
        self._fill(5)
        marker, length = struct.unpack_from("<BI", self.buffer)
        assert marker == MARKER and length >= 1, self.buffer[:5]
        self._fill(5 + length)
        whole = self.buffer[:5 + length]
        self.buffer = self.buffer[5 + length:]
        return whole[5], whole[6:], whole

    def closed_by_client(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def log_in(self, client_id=0x0A0B0C0D):
        """Reads the login, assigns the ID and takes the server-list request."""
        opcode, _, _ = self.read_frame()
        assert opcode == 0x01
        self.send(0x40, struct.pack("<I", client_id))
        self.expect("LOGGEDIN")
        opcode, body, _ = self.read_frame()
        assert (opcode, body) == (0x14, b""), (opcode, body)

    def alive(self, users=1, files=2):
        """The session still reads: a status comes through."""
        self.send(0x34, struct.pack("<II", users, files))
        return self.expect("STATUS") == "STATUS %d %d" % (users, files)


class SessionCase(unittest.TestCase):
    options = ()

    def setUp(self):
        self.server = Server(*self.options)
        self.addCleanup(self.server.close)


class Login(SessionCase):
    def test_login_is_the_own_record_with_version_61(self):
        opcode, body, whole = self.server.read_frame()
        record = own_record(61)
        self.assertEqual(whole, frame(0x01, record))
        self.server.expect("LINE Placed on connection Queue.")
        self.server.expect("SESSION")

    def test_id_change_logs_in(self):
        self.server.read_frame()
        self.server.send(0x40, struct.pack("<I", 0x0A0B0C0D))
        self.server.expect("SERVERADDRESS 127.0.0.1 %d" % self.server.port)
        self.assertEqual(self.server.expect("OWNID"), "OWNID %d" % 0x0A0B0C0D)
        self.assertEqual(self.server.expect("CONNECTED"), "CONNECTED 127.0.0.1")
        change = bytes([0x4D]) + struct.pack("<I", 0x0A0B0C0D) + ip_bytes("127.0.0.1")
        self.assertEqual(self.server.expect("BROADCAST"), "BROADCAST " + frame(0x4D, change[1:]).hex())
        self.server.expect("LOGGEDIN")
        self.assertEqual(self.server.read_frame()[2], frame(0x14))
        self.server.expect("PUBLISH 0")
        # Nothing to publish: no offer follows, the next frame is what we ask for.
        self.server.command("more")
        self.assertEqual(self.server.read_frame()[2], frame(0x21))

    def test_low_id_and_a_second_id_change(self):
        self.server.log_in(client_id=5)
        self.assertIn("OWNID 5", self.server.all)
        self.server.send(0x40, struct.pack("<I", 16777216))
        self.assertEqual(self.server.expect("OWNID"), "OWNID 16777216")
        self.server.expect("LOGGEDIN")
        self.assertEqual(self.server.read_frame()[2], frame(0x14))

    def test_end_after_login_is_no_connect_failure(self):
        self.server.log_in()
        self.server.sock.close()
        self.server.expect("ENDED")
        self.assertEqual(self.server.proc.wait(timeout=TIMEOUT), 0)
        self.assertFalse(any(l.startswith("CONNECTFAILED") for l in self.server.all))

    def test_end_before_login_is_a_connect_failure(self):
        self.server.read_frame()
        self.server.sock.close()
        self.assertEqual(self.server.expect("CONNECTFAILED"), "CONNECTFAILED 127.0.0.1 %d" % self.server.port)


class LoginWithPassword(SessionCase):
    options = ("--password", "s3cret")

    def test_password_follows_the_record(self):
        opcode, body, whole = self.server.read_frame()
        self.assertEqual(whole, frame(0x01, own_record(61) + string("s3cret")))


class RefusedConnection(unittest.TestCase):
    def test_refused_attempt_reports_a_connect_failure(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nothing listens there now
        proc = subprocess.Popen([tool("serversession"), str(port), USER_HASH.hex(), USER_NAME, str(OWN_PORT)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out, _ = proc.communicate(timeout=TIMEOUT + 10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        lines = out.decode().splitlines()
        self.assertIn("ENDED", lines)
        self.assertIn("CONNECTFAILED 127.0.0.1 %d" % port, lines)
        self.assertNotIn("SESSION", lines)


class ServerMessages(SessionCase):
    options = ("--verbose",)

    def setUp(self):
        super().setUp()
        self.server.log_in()

    def test_status_and_text_messages(self):
        self.server.send(0x34, struct.pack("<II", 5, 9))
        self.assertEqual(self.server.expect("STATUS"), "STATUS 5 9")
        self.server.send(0x05)
        self.server.expect("LINE Either your client or the server is out of date.")
        long_text = "".join(chr(ord("a") + i % 26) for i in range(300))
        self.server.send(0x38, string(long_text))
        self.assertEqual(self.server.expect("LINE"), "LINE " + long_text[:200])
        # Control characters from the server never reach the terminal: each
        # shows as '?', CR and LF included, so no line can be forged.
        self.server.send(0x38, string("hi\x1b[2Jthere\r\n"))
        self.assertEqual(self.server.expect("LINE"), "LINE hi?[2Jthere??")
        self.assertTrue(self.server.alive())

    def test_server_list_and_identification(self):
        entries = [("1.2.3.4", 4661), ("10.0.0.9", 8)]
        body = bytes([len(entries)]) + b"".join(ip_bytes(a) + struct.pack("<H", p) for a, p in entries)
        self.server.send(0x32, body)
        for a, p in entries:
            self.assertEqual(self.server.expect("ADDSERVER"), "ADDSERVER %s %d" % (a, p))
        ident = bytes(16) + ip_bytes("9.9.9.9") + struct.pack("<H", 7777) + struct.pack("<I", 1) + \
            str_tag(b"\x01", "Big Server")
        self.server.send(0x41, ident)
        self.assertEqual(self.server.expect("UPDATESERVER"),
                         "UPDATESERVER 127.0.0.1 %d Big Server" % self.server.port)
        self.assertEqual(self.server.expect("CONNECTED"), "CONNECTED Big Server")

    def test_user_list_and_ignored_messages(self):
        user = bytes(range(16)) + struct.pack("<IH", 77, 4662) + struct.pack("<I", 1) + str_tag(b"\x01", "u")
        self.server.send(0x43, struct.pack("<I", 2) + user + user + b"trailing")
        self.assertEqual(self.server.expect("USERLIST"), "USERLIST 2")
        self.server.send(0x3E, struct.pack("<I", 1) + string("x" * 500))
        self.server.send(0x3F, b"\x00")
        self.server.send(0x3F, b"\x01" + user)
        self.server.send(0x3F, b"\x01" + user[:10])
        self.assertTrue(self.server.alive())

    def test_unknown_opcodes_keep_the_session(self):
        for opcode in (0x37, 0x06, 0x31, 0x3D, 0x04, 0x44, 0xFF):
            self.server.send(opcode, b"junk")
            self.assertEqual(self.server.expect("VERBOSE Unknown msg"),
                             "VERBOSE Unknown msg from TCPConnection: %d" % opcode)
        self.assertTrue(self.server.alive())


class Publishing(SessionCase):
    FILES = [("one.mp3", 1234, bytes([1] * 16)), ("two_words.avi", 9728000, bytes(range(16)))]

    def test_shared_files_are_offered_after_login(self):
        for name, size, file_hash in self.FILES:
            self.server.command("share %s %d %s" % (name, size, file_hash.hex()))
        self.server.log_in()
        self.server.expect("PUBLISH 2")
        self.assertEqual(self.server.read_frame()[2], frame(0x15, file_list(self.FILES)))


class Searching(SessionCase):
    options = ("--filter", "badword")

    def setUp(self):
        super().setUp()
        self.server.log_in()

    def test_search_and_results(self):
        self.server.command("search Hello World")
        self.assertEqual(self.server.read_frame()[2], frame(0x16, b"\x01" + string("hello world")))
        self.server.command("search -Audio Song")
        typed = b"\x00\x00" + b"\x02" + string("Audio") + string(b"\x03") + b"\x01" + string("song")
        self.assertEqual(self.server.read_frame()[2], frame(0x16, typed))
        self.server.command("searchalt abc")
        self.assertEqual(self.server.read_frame()[2], frame(0x1A, b"\x01" + string("abc")))
        self.server.command("searchempty")
        self.assertEqual(self.server.read_frame()[2], frame(0x16))
        self.server.command("more")
        self.assertEqual(self.server.read_frame()[2], frame(0x21))

        results = [("hello world.mp3", 100, bytes([3] * 16)),
                   ("a BADWORD hello.mp3", 200, bytes([4] * 16)),
                   ("hello again.ogg", 300, bytes([5] * 16))]
        self.server.send(0x33, file_list(results) + b"\x01")
        seen = self.server.until("RESULT hello again.ogg")
        self.assertEqual(seen[-3:], ["RESULTS 2 1", "RESULT hello world.mp3", "RESULT hello again.ogg"])
        # A list the filter empties still arrives, with its more flag.
        self.server.send(0x33, file_list(results[1:2]) + b"\x00")
        self.assertEqual(self.server.expect("RESULTS"), "RESULTS 0 0")


class SourcesAndCallbacks(SessionCase):
    HASH = bytes([0xAB] * 16)
    OTHER = bytes([0xCD] * 16)

    def setUp(self):
        super().setUp()
        self.server.log_in(client_id=0x0100007F)

    def test_source_request_and_found_sources(self):
        self.server.command("sources " + self.HASH.hex())
        self.assertEqual(self.server.read_frame()[2], frame(0x19, self.HASH))
        entries = [(0x05060708, 4662), (0, 4662), (0x05060708, 4662), (0x0100007F, OWN_PORT), (9, 0), (12, 13)]
        body = bytes([len(entries)]) + b"".join(struct.pack("<IH", i, p) for i, p in entries)
        # Not downloading: nothing is added.
        self.server.send(0x42, self.OTHER + body)
        self.assertEqual(self.server.expect("NODOWNLOAD"), "NODOWNLOAD " + self.OTHER.hex())
        self.server.command("download " + self.HASH.hex())
        self.server.send(0x42, self.HASH + body)
        seen = self.server.until("SOURCE 12 ")
        here = "127.0.0.1 %d" % self.server.port
        self.assertEqual(seen[-3:], ["SOURCES %s 2" % self.HASH.hex(),
                                     "SOURCE %d 4662 %s" % (0x05060708, here),
                                     "SOURCE 12 13 %s" % here])

    def test_callbacks(self):
        self.server.command("callback 1234")
        self.assertEqual(self.server.read_frame()[2], frame(0x1C, struct.pack("<I", 1234)))
        self.server.send(0x35, struct.pack("<IH", 16777215, 4662))
        self.assertTrue(self.server.alive(3, 4))
        self.assertFalse(any(l.startswith("CONNECTTO") for l in self.server.all))
        # 0.0.0.1 (the ID 16777216) is no address a server may name.
        self.server.send(0x35, struct.pack("<IH", 16777216, 4663))
        self.server.send(0x35, struct.pack("<IH", 16777226, 4663))
        self.assertEqual(self.server.expect("CONNECTTO"), "CONNECTTO 16777226 4663 1")
        self.server.command("connectresult 0")
        self.server.send(0x35, struct.pack("<IH", 0x0A000001, 4664))
        self.server.expect("CONNECTTO %d 4664 1" % 0x0A000001)
        self.server.expect("CHANGEID")
        self.server.send(0x36, struct.pack("<I", 4321))
        self.assertEqual(self.server.expect("CALLBACKFAILED"), "CALLBACKFAILED 127.0.0.1 4321")


class HostilePackets(unittest.TestCase):
    """Each broken message ends the session cleanly (the socket is closed and the
    session reports its end) or is ignored; nothing of it is taken."""

    DROPPING = [
        ("truncated status", frame(0x34, b"\x01\x02\x03")),
        ("truncated id change", frame(0x40, b"\x01")),
        ("server list count beyond the body", frame(0x32, b"\xC8" + bytes(6))),
        ("result count beyond the body", frame(0x33, struct.pack("<I", 0xFFFFFFFF))),
        ("results without the more flag", frame(0x33, file_list([("x", 1, bytes(16))]))),
        ("user list count beyond the body", frame(0x43, struct.pack("<I", 1000000))),
        ("server ident with a huge tag count", frame(0x41, bytes(22) + struct.pack("<I", 0x7FFFFFFF))),
        ("message string longer than the body", frame(0x38, struct.pack("<H", 5000) + b"abc")),
        ("found sources without a whole hash", frame(0x42, bytes(10))),
        ("found sources cut short for a download", frame(0x42, bytes([0xAB] * 16) + b"\x05" + bytes(6))),
        ("frame length above the cap", struct.pack("<BIB", MARKER, 0x7FFFFFFF, 0x33)),
        ("frame length zero", struct.pack("<BI", MARKER, 0)),
        ("wrong marker", b"\xC5" + struct.pack("<IB", 1, 0x34)),
    ]

    IGNORED = [
        ("found sources cut short for no download", frame(0x42, bytes([0x11] * 16) + b"\x05" + bytes(6))),
        ("callback from a low id", frame(0x35, struct.pack("<IH", 1, 1))),
        ("unknown opcode", frame(0x99, bytes(100))),
        ("empty unknown opcode", frame(0x06)),
        ("ignored 3F with a broken record", frame(0x3F, b"\x01" + bytes(3))),
    ]

    def start(self):
        server = Server()
        self.addCleanup(server.close)
        server.log_in()
        server.command("download " + ("ab" * 16))
        return server

    def test_broken_messages_drop_the_session(self):
        for label, data in self.DROPPING:
            with self.subTest(label):
                server = self.start()
                server.send_raw(data)
                server.expect("ENDED")
                self.assertTrue(server.closed_by_client(), label)
                self.assertEqual(server.proc.wait(timeout=TIMEOUT), 0)
                self.assertFalse(any(l.startswith(("ADDSERVER", "RESULTS", "USERLIST", "SOURCES", "UPDATESERVER"))
                                     for l in server.all), server.all)

    def test_harmless_messages_are_ignored(self):
        server = self.start()
        for label, data in self.IGNORED:
            with self.subTest(label):
                server.send_raw(data)
                self.assertTrue(server.alive(len(label), 1))
        self.assertFalse(any(l.startswith(("SOURCES", "CONNECTTO")) for l in server.all))


if __name__ == "__main__":
    unittest.main()
