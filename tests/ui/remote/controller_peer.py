"""An independent remote controller for end-to-end tests (standard library only).

It speaks the controller protocol from its own reading of the framing: 0xE3, a
u32 little-endian length counting the opcode, the opcode, the body; strings are a
u16 length and the bytes; floats are IEEE-754 single precision. Events are read
on a thread of their own and queued, so a test can wait for one kind of event
with a time-out while others keep arriving.
"""

import queue
import socket
import struct
import threading
import time

import pref_met

MARKER = 0xE3

# Requests.
LOGIN, QUIT, COMMAND = 100, 101, 102
CONNECT_SERVER, DISCONNECT, SEARCH, EXTEND_SEARCH, MORE_RESULTS = 200, 201, 202, 203, 204
SEARCH_ALT, EXTEND_SEARCH_ALT, DOWNLOAD_RESULT = 205, 206, 207
PAUSE_DOWNLOAD, RESUME_DOWNLOAD, CANCEL_DOWNLOAD, SET_DOWNLOAD_PRIORITY = 208, 209, 210, 211
GET_SERVER_LIST, GET_SHARED_DIRS, IGNORED_216 = 213, 215, 216
DOWNLOAD_STATUS_ON, DOWNLOAD_STATUS_OFF, UPLOAD_STATUS_ON, UPLOAD_STATUS_OFF = 217, 218, 219, 220
REMOVE_SERVER, ADD_SERVER, SET_SERVER_PREF = 221, 222, 223
GET_SHARED_FILES, GET_OPTIONS, DOWNLOAD_FILE, GET_PART_MAP, GET_STATS, SET_FILE_PRIORITY = \
    224, 225, 226, 227, 228, 229

# Events.
E_SERVER_LIST, E_SHARED_DIRS, E_SHARED_FILES, E_PART_MAP, E_STATS = 170, 172, 173, 174, 175
E_PRINT, E_PRINT_PART, E_SERVER_CONNECTED, E_SERVER_DISCONNECTED, E_SERVER_STATUS = 180, 181, 182, 183, 184
E_SEARCH_RESULT, E_SEARCH_RESULTS, E_DOWNLOAD, E_DOWNLOAD_REMOVED = 186, 187, 188, 189
E_UPLOAD_SLOT_REMOVED, E_HASH_STATUS, E_DOWNLOAD_STATUS, E_OPTIONS = 193, 195, 197, 199
E_UPLOAD_STATUS, E_UPLOAD_SLOT = 200, 201


def frame(opcode, body=b""):
    return struct.pack("<BIB", MARKER, len(body) + 1, opcode) + body


def string(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("<H", len(data)) + data


def address(dotted, port):
    return bytes(int(x) for x in dotted.split(".")) + struct.pack("<H", port)


def file_record(name, size, file_hash):
    """A file record in its wire form: hash, client ID 0, port 0, Name and Size tags."""
    tags = [bytes([2]) + string(b"\x01") + string(name), bytes([3]) + string(b"\x02") + struct.pack("<I", size)]
    return file_hash + struct.pack("<IH", 0, 0) + struct.pack("<I", len(tags)) + b"".join(tags)


class Reader(pref_met.Reader):
    """Takes little-endian fields from an event body (the record reader of the
    "pref.met" tests, whose tags have the same byte form); running past the end
    fails the test."""

    def f32(self):
        return struct.unpack("<f", self.take(4))[0]

    def done(self):
        return self.pos == len(self.data)

    def tags(self):
        """A tag list as {name bytes: value}."""
        return {name.encode("latin-1"): value for name, _, value in self.record()}

    def file_record(self):
        file_hash = self.take(16)
        self.take(6)
        return file_hash, self.tags()


class Controller:
    def __init__(self, port, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.events = queue.Queue()
        self.closed = threading.Event()
        self.reader = threading.Thread(target=self._read_loop, daemon=True)
        self.reader.start()

    def _read_loop(self):
        buf = b""
        self.sock.settimeout(0.2)
        while True:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            buf += data
            while len(buf) >= 5:
                marker, length = struct.unpack("<BI", buf[:5])
                if marker != MARKER or length < 1:
                    self.events.put(("bad", buf))
                    buf = b""
                    break
                if len(buf) < 5 + length:
                    break
                self.events.put((buf[5], buf[6:5 + length]))
                buf = buf[5 + length:]
        self.closed.set()

    def send(self, opcode, body=b""):
        self.sock.sendall(frame(opcode, body))

    def send_raw(self, data):
        self.sock.sendall(data)

    def login(self, name, password):
        self.send(LOGIN, string(name) + string(password))

    def command(self, line):
        self.send(COMMAND, string(line))

    def next(self, opcode=None, timeout=60):
        """The next event (of that opcode, skipping others) as (opcode, body)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no event %r from the client" % opcode)
            try:
                got = self.events.get(timeout=min(left, 0.2))
            except queue.Empty:
                continue
            if opcode is None or got[0] == opcode:
                return got

    def next_unless_closed(self, opcode, timeout=60):
        """The next event of that opcode, or None once the client has closed the
        connection without sending one."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                got = self.events.get(timeout=0.2)
            except queue.Empty:
                if self.closed.is_set() and self.events.empty():
                    return None
                continue
            if got[0] == opcode:
                return got
        raise AssertionError("no event %r from the client and no close" % opcode)

    def collect(self, seconds):
        """Every event that arrives within the time."""
        out = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            try:
                out.append(self.events.get(timeout=left))
            except queue.Empty:
                pass

    def printed_until(self, text, timeout=60):
        """The printed lines up to and including the first that contains text."""
        lines = []
        while True:
            opcode, body = self.next(E_PRINT, timeout)
            line = Reader(body).text()
            lines.append(line)
            if text in line:
                return lines

    def wait_closed(self, timeout=60):
        return self.closed.wait(timeout)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        self.reader.join(2)
