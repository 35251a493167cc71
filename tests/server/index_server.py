"""An independent index server for end-to-end tests (standard library only): one
TCP listener for the session and one UDP socket at the TCP port + 4 for the
datagrams, both on 127.0.0.1. Received frames and datagrams are queued for the
test to examine; status requests are answered at once with configured counts.

TCP frame: 0xE3 | u32 little-endian length (opcode + body) | opcode | body.
Datagram:  0xE3 | opcode | body.
"""

import queue
import socket
import struct
import threading
import time

MARKER = 0xE3


def frame(opcode, body=b""):
    return struct.pack("<BIB", MARKER, len(body) + 1, opcode) + body


def string(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("<H", len(data)) + data


def tag(kind, name, value):
    return bytes([kind]) + string(name) + value


def str_tag(name, text):
    return tag(2, name, string(text))


def int_tag(name, number):
    return tag(3, name, struct.pack("<I", number))


def file_record(name, size, file_hash):
    tags = [str_tag(b"\x01", name), int_tag(b"\x02", size)]
    return file_hash + struct.pack("<IH", 0, 0) + struct.pack("<I", len(tags)) + b"".join(tags)


def file_list(files):
    return struct.pack("<I", len(files)) + b"".join(file_record(*f) for f in files)


def server_record(name, ip=b"\x7f\x00\x00\x01", port=0):
    tags = [str_tag(b"\x01", name), str_tag(b"\x0b", "a test server")]
    return bytes(16) + ip + struct.pack("<H", port) + struct.pack("<I", len(tags)) + b"".join(tags)


def bind_pair(host="127.0.0.1"):
    """A TCP listener and a UDP socket at its port + 4, both free, on host (a
    loopback address)."""
    for _ in range(200):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tcp.bind((host, 0))
        port = tcp.getsockname()[1]
        if port + 4 > 65535:
            tcp.close()
            continue
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind((host, port + 4))
        except OSError:
            tcp.close()
            udp.close()
            continue
        return tcp, udp, port
    raise RuntimeError("no free port pair")


class IndexServer:
    def __init__(self, users=5, files=9, listen=True, host="127.0.0.1", ping_delay=0.0, echo=None):
        """host: the loopback address to serve on; ping_delay: seconds before a
        status request is answered; echo: a function giving the challenge the
        answer carries for the one received (a forger), None echoes it."""
        self.host = host
        self.tcp, self.udp, self.port = bind_pair(host)
        self.ping_delay = ping_delay
        self.echo = echo
        self.client_udp = None          # where the client's datagrams come from
        self.users = users
        self.files = files
        self.frames = queue.Queue()
        self.datagrams = queue.Queue()
        self.conn = None
        self.accepted = threading.Event()
        self.closed = threading.Event()
        self.stopping = False
        self.search_results = []      # answers to UDP searches: (name, size, hash)
        self.threads = [threading.Thread(target=self._udp_loop, daemon=True)]
        if listen:
            self.tcp.listen(4)
            self.threads.append(threading.Thread(target=self._tcp_loop, daemon=True))
        for t in self.threads:
            t.start()

    # --- TCP ----------------------------------------------------------------
    def _tcp_loop(self):
        self.tcp.settimeout(0.2)
        while not self.stopping:
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._accepted(conn)

    def _accepted(self, conn):
        """One session at a time: its frames are read until it closes."""
        self.conn = conn
        self.accepted.set()
        self._read_frames(conn)
        try:
            conn.close()
        except OSError:
            pass
        self.closed.set()

    def _read_frames(self, conn):
        for got in self._frames(conn):
            self.frames.put(got)

    def _frames(self, conn):
        """Yields each frame from the connection as (opcode, body) until it closes
        or the server stops; a broken frame ends it as ("bad", the bytes)."""
        buf = b""
        conn.settimeout(0.2)
        while not self.stopping:
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            buf += data
            while len(buf) >= 6:
                marker, length = struct.unpack("<BI", buf[:5])
                if marker != MARKER or length < 1:
                    yield ("bad", buf)
                    return
                if len(buf) < 5 + length:
                    break
                yield (buf[5], buf[6:5 + length])
                buf = buf[5 + length:]

    def send(self, opcode, body=b"", timeout=60):
        """Sends one frame whole, waiting at most timeout seconds for a slow
        client to take it (the connection's own short time-out serves its reader)."""
        data = memoryview(frame(opcode, body))
        deadline = time.monotonic() + timeout
        while data:
            try:
                data = data[self.conn.send(data):]
            except socket.timeout:
                if time.monotonic() > deadline:
                    raise

    def next_frame(self, opcode=None, timeout=60):
        """The next frame (of that opcode, skipping others) as (opcode, body)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no frame %r from the client" % opcode)
            try:
                got = self.frames.get(timeout=left)
            except queue.Empty:
                continue
            if opcode is None or got[0] == opcode:
                return got

    # --- UDP ----------------------------------------------------------------
    def _udp_loop(self):
        self.udp.settimeout(0.2)
        while not self.stopping:
            try:
                data, sender = self.udp.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) < 2 or data[0] != MARKER:
                continue
            opcode, body = data[1], data[2:]
            self.client_udp = sender
            self.datagrams.put((opcode, body, sender))
            if opcode == 0x96 and len(body) == 4:
                (challenge,) = struct.unpack("<I", body)
                if self.echo:
                    challenge = self.echo(challenge) & 0xFFFFFFFF
                answer = bytes([MARKER, 0x97]) + struct.pack("<III", challenge, self.users, self.files)
                if self.ping_delay:
                    threading.Timer(self.ping_delay, self._send_datagram, (answer, sender)).start()
                else:
                    self.udp.sendto(answer, sender)
            elif opcode == 0x98:
                for result in self.search_results:
                    self.udp.sendto(bytes([MARKER, 0x99]) + file_record(*result), sender)

    def _send_datagram(self, data, to):
        try:
            self.udp.sendto(data, to)
        except OSError:
            pass

    def send_datagram(self, opcode, body=b""):
        """A datagram from this server's UDP port to where the client's came from."""
        self.udp.sendto(bytes([MARKER, opcode]) + body, self.client_udp)

    def next_datagram(self, opcode, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no datagram 0x%02x from the client" % opcode)
            try:
                got = self.datagrams.get(timeout=left)
            except queue.Empty:
                continue
            if got[0] == opcode:
                return got

    def close(self):
        self.stopping = True
        for s in (self.conn, self.tcp, self.udp):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
        for t in self.threads:
            t.join(2)


# --- a server that brings clients together ------------------------------------

HIGH_ID_LOCALHOST = 0x0100007F      # 127.0.0.1 as a client ID (a high ID)


def read_string(data, pos):
    (n,) = struct.unpack_from("<H", data, pos)
    return data[pos + 2:pos + 2 + n], pos + 2 + n


def read_record(data, pos):
    """One file record (hash, ID, port, tags) at pos; returns ((name, size, hash), end)."""
    file_hash = data[pos:pos + 16]
    pos += 22
    (count,) = struct.unpack_from("<I", data, pos)
    pos += 4
    name, size = b"", 0
    for _ in range(count):
        kind = data[pos]
        tag_name, pos = read_string(data, pos + 1)
        if kind == 1:
            pos += 16
        elif kind == 2:
            value, pos = read_string(data, pos)
            if tag_name == b"\x01":
                name = value
        elif kind in (3, 4):
            (value,) = struct.unpack_from("<I", data, pos)
            pos += 4
            if tag_name == b"\x02":
                size = value
        elif kind == 5:
            pos += 1
        elif kind == 8:
            pos += 8
        else:
            raise ValueError("tag type %d in an offered record" % kind)
    return (name.decode("utf-8", "replace"), size, file_hash), pos


def search_words(body):
    """The words of a search tree (text nodes only, lower case)."""
    words = []

    def node(pos):
        kind = body[pos]
        if kind == 0:
            return node(node(pos + 2))
        if kind == 1:
            text, pos = read_string(body, pos + 1)
            words.extend(text.decode("utf-8", "replace").lower().split())
            return pos
        if kind == 2:
            return read_string(body, read_string(body, pos + 1)[1])[1]
        if kind == 3:
            return read_string(body, pos + 6)[1]
        raise ValueError("search node %d" % kind)

    node(0)
    return words


class SharingIndexServer(IndexServer):
    """An index server many clients stay logged in to at once: each gets the
    high ID of 127.0.0.1, publishes its files, searches them by words in the
    name, and is told the ID and door port of every client that offered a file
    whose sources it asks for. Frames still go to the queue as (opcode, body)."""

    def __init__(self, **kwargs):
        self.lock = threading.Lock()
        self.offers = {}            # file hash -> {(client ID, door port)}
        self.published = {}         # file hash -> (name, size, hash)
        self.sessions = []
        super().__init__(**kwargs)

    def _accepted(self, conn):
        """Each session is served on a thread of its own."""
        with self.lock:
            self.sessions.append(conn)
        self.conn = conn
        worker = threading.Thread(target=self._session, args=(conn,), daemon=True)
        self.threads.append(worker)
        worker.start()
        self.accepted.set()

    def _session(self, conn):
        door = [0]
        for opcode, body in self._frames(conn):
            self.frames.put((opcode, body))
            if opcode == "bad":
                break
            try:
                self._answer(conn, door, opcode, body)
            except OSError:
                break
        with self.lock:
            if conn in self.sessions:
                self.sessions.remove(conn)
            for holders in self.offers.values():
                holders.discard((HIGH_ID_LOCALHOST, door[0]))
        try:
            conn.close()
        except OSError:
            pass
        self.closed.set()

    def _answer(self, conn, door, opcode, body):
        if opcode == 0x01:                      # login: user hash, ID, door port, tags
            door[0] = struct.unpack_from("<H", body, 20)[0]
            conn.sendall(frame(0x41, server_record("Sharing Server")))
            conn.sendall(frame(0x40, struct.pack("<I", HIGH_ID_LOCALHOST)))
        elif opcode == 0x15:                    # offered files
            (count,) = struct.unpack_from("<I", body, 0)
            pos = 4
            with self.lock:
                for _ in range(count):
                    record, pos = read_record(body, pos)
                    self.published[record[2]] = record
                    self.offers.setdefault(record[2], set()).add((HIGH_ID_LOCALHOST, door[0]))
        elif opcode == 0x16:                    # search
            words = search_words(body)
            with self.lock:
                found = [r for r in self.published.values() if all(w in r[0].lower() for w in words)]
            conn.sendall(frame(0x33, file_list(sorted(found)) + b"\x00"))
        elif opcode == 0x19:                    # sources of a file
            file_hash = body[:16]
            with self.lock:
                holders = sorted(self.offers.get(file_hash, ()))
            entries = b"".join(struct.pack("<IH", i, p) for i, p in holders)
            conn.sendall(frame(0x42, file_hash + bytes([len(holders)]) + entries))

    def close(self):
        self.stopping = True
        with self.lock:
            sessions = list(self.sessions)
        for conn in sessions:
            try:
                conn.close()
            except OSError:
                pass
        super().close()
