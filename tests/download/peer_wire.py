"""An independent writer and reader of the peer hello exchange, shared by the
download end-to-end tests.

Packet framing: 0xE3 | u32 little-endian length L (counting the opcode) | opcode | body.
Hello: 0x01, 16, user record, u32 server IPv4, u16 server port, 4 check bytes.
Hello answer: 0x4C, user record, u32 server IPv4, u16 server port, 4 check bytes.
User record: 16-byte hash, u32 client ID, u16 port, u32 tag count, tags
(u8 type, u16 name length, name, value)."""

import select
import struct
import time

MARKER = 0xE3
HELLO, HELLO_ANSWER = 0x01, 0x4C
MAX_PAYLOAD = 4096  # more than any packet the tests expect from the program


# ---- the check -----------------------------------------------------------------

def _rem(a, m):
    """Remainder with the sign of the dividend (32-bit C style)."""
    r = abs(a) % m
    return -r if a < 0 else r


def hello_check(payload, seed):
    """Runs the hello check over payload (opcode .. last check byte); returns
    (matched, payload with the computed check bytes)."""
    b = bytearray(payload)
    n = len(b)
    x, c, p, ok = seed, b[0], 0, True
    for i in range(n - 1):
        x = _rem(x * 4637 + 2803, 255)
        d = _rem(b[i] + 7741, 255)
        c = ((((p + c) % 256) ^ d) - x) % 256
        p = c
        if i >= n - 5:
            ok = ok and b[i + 1] == c
            b[i + 1] = c
    return ok, bytes(b)


def signed16(port):
    return port - 65536 if port >= 32768 else port


# ---- records and packets ----------------------------------------------------------

def string(text):
    return struct.pack("<H", len(text)) + text


def tag_string(name, text):
    return b"\x02" + string(name) + string(text)


def tag_int(name, value):
    return b"\x03" + string(name) + struct.pack("<I", value)


def record(user_hash, client_id, port, name=b"pyuser", extra=b"", count=None, pr=True):
    tags = [tag_string(b"\x01", name)]
    if pr:
        tags.append(tag_int(b"pr", 1))
    body = b"".join(tags) + extra
    n = len(tags) if count is None else count
    return user_hash + struct.pack("<IHI", client_id, port, n) + body


def hello_payload(rec, port, answer=False, server=(0x05060708, 4661), seed=None, check=True):
    head = bytes([HELLO_ANSWER]) if answer else bytes([HELLO, 16])
    payload = head + rec + struct.pack("<IH", *server) + (b"\0" * 4 if check else b"")
    if check:
        _, payload = hello_check(payload, signed16(port) if seed is None else seed)
    return payload


def frame(payload):
    return struct.pack("<BI", MARKER, len(payload)) + payload


class Frames:
    """Cuts a byte stream into payloads (opcode first); every header is checked
    before its payload is waited for."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def next(self, timeout=60.0):
        end = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 5:
                marker, length = struct.unpack_from("<BI", self.buffer)
                if marker != MARKER or not 0 < length < MAX_PAYLOAD:
                    raise AssertionError("bad header %r" % self.buffer[:5])
                if len(self.buffer) >= 5 + length:
                    payload = self.buffer[5:5 + length]
                    self.buffer = self.buffer[5 + length:]
                    return payload
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise AssertionError("no packet within %.1fs" % timeout)
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("connection ended")
            self.buffer += data


def next_of(frames, opcodes, timeout=60.0):
    """The next payload with one of the opcodes; others are passed over."""
    end = time.monotonic() + timeout
    while True:
        payload = frames.next(timeout=max(0.1, end - time.monotonic()))
        if payload[0] in opcodes:
            return payload
