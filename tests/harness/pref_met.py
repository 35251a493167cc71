"""The byte form of "pref.met", for tests: the own user record (u32 client ID,
u16 port, 16-byte user hash, tags) and the options record. Little-endian; a
record is a u32 tag count and the tags; a tag is a type byte, a u16-prefixed
name and the value of its kind. Written from the byte forms, independently of
the client's code."""

import struct

NAME = "\x01"      # one-byte names of the special tags
PORT = "\x0f"
VERSION = "\x11"

INT, STRING, FLOAT = 3, 2, 4

class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short file at %d (+%d)" % (self.pos, n))
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def text(self):
        return self.take(self.u16()).decode("latin-1")

    def tag(self):
        kind = self.u8()
        name = self.text()
        if kind == 1:
            value = self.take(16)
        elif kind == STRING:
            value = self.text()
        elif kind == INT:
            value = self.u32()
        elif kind == FLOAT:
            value = struct.unpack("<f", self.take(4))[0]
        elif kind == 5:
            value = self.u8() != 0
        elif kind == 7:
            value = self.take(self.u32())
        elif kind == 8:
            value = struct.unpack("<Q", self.take(8))[0]
        else:
            raise ValueError("unexpected tag kind %d" % kind)
        return name, kind, value

    def record(self):
        return [self.tag() for _ in range(self.u32())]


def parse_pref_met(data):
    """(client ID, port, user hash, user tags, option tags); the whole file must be used."""
    r = Reader(data)
    client_id = r.u32()
    port = r.u16()
    user_hash = r.take(16)
    user = r.record()
    options = r.record()
    if r.pos != len(data):
        raise ValueError("%d bytes after the options" % (len(data) - r.pos))
    return client_id, port, user_hash, user, options


class Writer:
    def __init__(self):
        self.out = bytearray()

    def text(self, s):
        b = s.encode("latin-1")
        self.out += struct.pack("<H", len(b)) + b

    def record(self, tags):
        self.out += struct.pack("<I", len(tags))
        for name, kind, value in tags:
            self.out.append(kind)
            self.text(name)
            if kind == INT:
                self.out += struct.pack("<I", value)
            elif kind == FLOAT:
                self.out += struct.pack("<f", value)
            elif kind == STRING:
                self.text(value)
            else:
                raise ValueError(kind)


def make_pref_met(client_id, port, user_hash, user, options):
    w = Writer()
    w.out += struct.pack("<IH", client_id, port) + user_hash
    w.record(user)
    w.record(options)
    return bytes(w.out)
