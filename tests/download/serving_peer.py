"""A peer that has a whole file and serves it to the client, written from the
wire format alone (framing and hello from peer_wire.py): it connects to the
client, says it has the file (HAVE_FILE), answers the name and status questions
with a complete map, opens an upload slot when asked and sends every range the
client requests in blocks of BLOCK bytes. A test may make it spoil one block,
or end the connection in the middle of the transfer. DialledPeer is the same
peer listening for the client to dial it (a source an index server names).

Messages (opcode, body): HAVE_FILE 0x5B hash | REQUEST_FILE_NAME 0x58 hash ->
FILE_NAME 0x59 hash, u16 length, name | SET_REQUESTED_FILE 0x4F hash ->
FILE_STATUS 0x50 hash, u16 0, one unused byte (or u16 crumb count, crumb map) | HASHSET_REQUEST 0x51 hash ->
HASHSET_ANSWER 0x52 hash, u16 n, n part hashes (when the test gives them) | SLOT_REQUEST 0x54 hash ->
SLOT_OPEN 0x55 | REQUEST_PARTS 0x47 hash, 3 x u32 start, 3 x u32 end (end 0: no
range) -> SENDING_PART 0x46 hash, u32 start, u32 end, the bytes | PING 0x62 -> PONG 0x63."""

import select
import socket
import struct
import threading
import time

from peer_wire import HELLO, HELLO_ANSWER, MARKER, frame, hello_payload, record

HAVE_FILE, REQUEST_FILE_NAME, FILE_NAME = 0x5B, 0x58, 0x59
SET_REQUESTED_FILE, FILE_STATUS, SLOT_REQUEST, SLOT_OPEN = 0x4F, 0x50, 0x54, 0x55
HASHSET_REQUEST, HASHSET_ANSWER = 0x51, 0x52
REQUEST_PARTS, SENDING_PART, PING, PONG = 0x47, 0x46, 0x62, 0x63
HASHSET_EX_ANSWER, HASHSET_EX_REQUEST = 0x68, 0x69
ASK_PARTNER, PARTNER_REFUSED = 0x65, 0x66
BLOCK = 10240
PART = 9728000
CRUMB = 486400
MAX_FRAME = 1 << 20  # more than any packet the client sends
LOCALHOST_ID = struct.unpack("<I", socket.inet_aton("127.0.0.1"))[0]


class ServingPeer(threading.Thread):
    def __init__(self, port, n, file_hash, name, read, spoil_at=None, part_limit=None, part_hashes=None,
                 crumbs=None, size=None, hold_after=None, hash_set=None, announce_every=None,
                 source="127.0.0.1", user_hash=None, user_port=None, rate=None,
                 skip_repeat=False, send_twice=False, drop_after=None, drop_how="rst"):
        """read(start, end) gives the file's bytes; spoil_at: the first block that
        holds this offset is sent once with that byte changed; part_limit: ranges
        in parts beyond that many distinct ones are not sent; part_hashes: the
        hash set to answer with; crumbs: the crumbs it says it has (of a file of
        size bytes; the whole file when None), and only ranges in them are sent;
        hold_after: once that many bytes were sent, sending waits for go();
        hash_set: the hash-set block of HASHSET_EX_ANSWER (the peer then says it
        understands crumb maps, answers HASHSET_EX_REQUEST and refuses
        partnership); announce_every: seconds between repeated HAVE_FILE
        announcements; source: the loopback address the peer connects from (and
        gives as its ID); skip_repeat: a request's first range that equals the
        range it finished last is not sent again (as an uploader may do);
        send_twice: every range is sent twice over; drop_after: once that many
        data bytes were sent, the connection ends, reset ("rst", SO_LINGER 0)
        or closed ("fin") as drop_how says, and dropped is set."""
        super().__init__(daemon=True)
        self.port, self.n, self.file_hash, self.file_name, self.read = port, n, file_hash, name, read
        self.hash_set, self.announce_every = hash_set, announce_every
        self.sent_bytes = 0     # data bytes sent in SENDING_PART
        self.spans = []         # (start, end) of every block sent
        self.spoil_at = spoil_at
        self.spoiled = False
        self.part_limit = part_limit
        self.part_hashes = part_hashes
        self.crumbs = crumbs
        self.size = size
        self.hold_after = hold_after
        self.sent = 0
        self.going = threading.Event()
        self.parts = set()      # parts of the ranges sent
        self.requests = []      # every range the client asked for, in order
        self.pending = []       # [next, end, range asked for] still to send
        self.stop = threading.Event()
        self.error = None
        self.sock = None
        self.source = source
        self.user_hash = user_hash or bytes([n] * 16)
        self.user_port = user_port or 6000 + n
        self.rate = rate
        self.skip_repeat, self.send_twice = skip_repeat, send_twice
        self.last_done = None   # the range sent whole last
        self.skipped = 0        # requests skipped as repeats of it
        self.drop_after, self.drop_how = drop_after, drop_how
        self.dropped = threading.Event()

    def run(self):
        try:
            self.serve()
        except Exception as e:  # reported by the test
            if not self.stop.is_set():
                import traceback
                self.error = traceback.format_exc()

    def send(self, opcode, body=b""):
        self.sock.sendall(frame(bytes([opcode]) + body))

    def serve(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10, source_address=(self.source, 0))
        self.sock.sendall(frame(hello_payload(self.own_record(), self.user_port)))
        self.exchange()

    def own_record(self):
        client_id = struct.unpack("<I", socket.inet_aton(self.source))[0]
        return record(self.user_hash, client_id, self.user_port, pr=self.hash_set is not None)

    def exchange(self):
        """Answers the client on self.sock until it closes, the peer stops or the
        connection is dropped (drop_after)."""
        buffer = b""
        greeted = False
        announced = time.monotonic()
        while not self.stop.is_set():
            if greeted and self.announce_every and time.monotonic() - announced > self.announce_every:
                announced = time.monotonic()
                self.announce()
            readable = select.select([self.sock], [], [], 0 if self.may_send() else 0.2)[0]
            if readable:
                data = self.sock.recv(1 << 16)
                if not data:
                    return
                buffer += data
                while len(buffer) >= 5:
                    marker, length = struct.unpack_from("<BI", buffer)
                    if marker != MARKER or not 0 < length < MAX_FRAME:
                        raise AssertionError("bad header %r" % buffer[:5])
                    if len(buffer) < 5 + length:
                        break
                    payload, buffer = buffer[5:5 + length], buffer[5 + length:]
                    if payload[0] in (HELLO, HELLO_ANSWER) and not greeted:
                        greeted = True
                        if payload[0] == HELLO:
                            self.sock.sendall(frame(hello_payload(self.own_record(), self.user_port, answer=True)))
                        self.announce()
                    else:
                        self.answer(payload)
            if self.may_send():
                self.send_block()
                if self.drop_after is not None and not self.dropped.is_set() and self.sent_bytes >= self.drop_after:
                    self.drop()
                    return

    def drop(self):
        """Ends the connection in the middle of the transfer."""
        self.end(self.sock)
        self.sock = None
        self.pending = []
        self.dropped.set()

    def end(self, sock):
        try:
            if self.drop_how == "rst":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # the client ended it first
        sock.close()

    def announce(self):
        self.send(HAVE_FILE, self.file_hash)

    def answer(self, payload):
        opcode, body = payload[0], payload[1:]
        if opcode == PING:
            self.send(PONG)
        elif body[:16] != self.file_hash:
            return
        elif opcode == REQUEST_FILE_NAME:
            self.send(FILE_NAME, self.file_hash + struct.pack("<H", len(self.file_name)) + self.file_name)
        elif opcode == SET_REQUESTED_FILE:
            self.send(FILE_STATUS, self.file_hash + self.status_map())
        elif opcode == HASHSET_REQUEST and self.part_hashes:
            self.send(HASHSET_ANSWER, self.file_hash + struct.pack("<H", len(self.part_hashes)) +
                      b"".join(self.part_hashes))
        elif opcode == HASHSET_EX_REQUEST and self.hash_set is not None:
            self.send(HASHSET_EX_ANSWER, self.file_hash + self.hash_set)
        elif opcode == ASK_PARTNER:
            self.send(PARTNER_REFUSED, self.file_hash)
        elif opcode == SLOT_REQUEST:
            self.send(SLOT_OPEN)
        elif opcode == REQUEST_PARTS:
            values = struct.unpack_from("<6I", body, 16)
            ranges = list(zip(values[:3], values[3:]))
            if self.skip_repeat and self.last_done in ranges:
                ranges.remove(self.last_done)
                self.skipped += 1
            # A range still being sent is not queued twice; one asked for again
            # after it was sent is sent again.
            for start, end in ranges:
                if end > start and (start, end) not in [item[2] for item in self.pending]:
                    if self.crumbs is not None and not self.holds(start, end):
                        continue
                    part = start // PART
                    if self.part_limit and part not in self.parts and len(self.parts) >= self.part_limit:
                        continue
                    self.parts.add(part)
                    self.requests.append((start, end))
                    self.pending.append([start, end, (start, end)])
                    if self.send_twice:
                        self.pending.append([start, end, (start, end, 2)])

    def may_send(self):
        return bool(self.pending) and (self.hold_after is None or self.sent < self.hold_after or self.going.is_set())

    def holding(self):
        """True while sending waits for go() with bytes still to send."""
        return bool(self.pending) and not self.may_send()

    def distinct_bytes(self):
        """The bytes of the file sent at least once."""
        total, reach = 0, 0
        for start, end in sorted(self.spans):
            start = max(start, reach)
            if end > start:
                total += end - start
                reach = end
        return total

    def go(self):
        self.going.set()

    def status_map(self):
        """The map of FILE_STATUS: none (the whole file), or a bit per crumb."""
        if self.crumbs is None:
            return b"\0\0\0"
        count = -(-self.size // CRUMB)
        bits = bytearray(count // 8 + 1)
        for j in self.crumbs:
            bits[j // 8] |= 1 << (j % 8)
        return struct.pack("<H", count) + bytes(bits)

    def holds(self, start, end):
        return all(j in self.crumbs for j in range(start // CRUMB, (end - 1) // CRUMB + 1))

    def send_block(self):
        item = self.pending[0]
        start, end = item[0], min(item[1], item[0] + BLOCK)
        data = bytearray(self.read(start, end))
        if self.spoil_at is not None and not self.spoiled and start <= self.spoil_at < end:
            data[self.spoil_at - start] ^= 0xFF
            self.spoiled = True
        self.send(SENDING_PART, self.file_hash + struct.pack("<II", start, end) + bytes(data))
        self.sent += end - start
        self.sent_bytes += end - start
        self.spans.append((start, end))
        if self.rate:
            self.stop.wait((end - start) / self.rate)
        item[0] = end
        if item[0] >= item[1]:
            self.pending.pop(0)
            self.last_done = item[2][:2]

    def close(self):
        self.stop.set()
        self.join(10)
        if self.sock:
            self.sock.close()


class DialledPeer(ServingPeer):
    """A ServingPeer that the client dials (an index server names it as a
    source): it listens on listen_port, answers the client's hello and serves
    as ServingPeer does, one connection at a time (the client may dial twice).
    Once it has dropped a connection, it ends every later one the same way at
    once: the source is gone for good."""

    def __init__(self, n, file_hash, name, read, **kwargs):
        super().__init__(None, n, file_hash, name, read, **kwargs)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listen_port = self.listener.getsockname()[1]
        self.user_port = self.listen_port
        self.dials = 0          # connections the client made

    def serve(self):
        self.listener.settimeout(0.2)
        while not self.stop.is_set():
            try:
                self.sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.sock.settimeout(None)
            self.dials += 1
            if self.dropped.is_set():
                self.end(self.sock)
                self.sock = None
                continue
            try:
                self.exchange()
            except OSError:
                pass  # the client went; it may dial again
            if self.sock:
                self.sock.close()
                self.sock = None

    def close(self):
        super().close()
        self.listener.close()


def wait_for_file(path, data, seconds, client=None):
    """True once the file at path holds data (the client's output is kept read)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(path, "rb") as f:
                if f.read() == data:
                    return True
        except OSError:
            pass
        if client:
            client.drain(0.2)
        else:
            time.sleep(0.2)
    return False


class HeldDownload:
    """For a test case whose client downloads DATA (hash FILE_HASH, both class
    attributes) through a file link from ServingPeers that hold back the rest
    after a first piece until the test has made its trouble."""

    def start_download(self, name):
        t = self.start_console()
        m = t.mark()
        t.line("dllink trwk://|file|%s|%d|%s|" % (name, len(self.DATA), self.FILE_HASH.hex().upper()))
        t.expect("Downloading: " + name, start=m)
        return t

    def serve(self, t, n, name, hold_after=None):
        data = self.DATA
        peer = ServingPeer(t.peer_port, n, self.FILE_HASH, name.encode(), lambda a, b: data[a:b], hold_after=hold_after)
        self.addCleanup(peer.close)
        peer.start()
        return peer

    def wait_first_piece(self, t, peer):
        """Until the peer holds back the rest and the client wrote what came."""
        end = time.monotonic() + 30
        while time.monotonic() < end and not peer.holding():
            t.drain(0.2)
        self.assertTrue(peer.holding(), t.output[-3000:])
        # (What the file holds: a range the peer sent twice counts once.)
        t.wait_for("vd", "\t%dk\t" % (peer.distinct_bytes() // 1024), 20)
