"""Writing a download's state into a temp directory the way an earlier run of the
client leaves it: the ".part.met" record (single-file layout 0xE0 with its data
file "<n>.part", or directory layout 0xE1 with "<n>.<k>.part" part files), with
the file's hashes computed here by an independent MD4.

Record: version | 2 | u32 date | 16-byte file hash | u32 tag count | tags |
hash sets (parts >= 2: 1 + part hashes, or 0; crumbs >= 2: 1 + crumb hashes, or 0).
Tag: u8 type (2 string, 3 u32) | u16 name length | name | value."""

import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))

from md4ref import md4  # noqa: E402

PART = 9728000
CRUMB = 486400
NAME, SIZE, PART_TRANS, GAP_START, GAP_END, TEMP_NAME = 1, 2, 8, 9, 10, 18


def tag_int(name, value):
    return bytes([3]) + struct.pack("<H", len(name)) + name + struct.pack("<I", value & 0xFFFFFFFF)


def tag_str(name, text):
    return bytes([2]) + struct.pack("<H", len(name)) + name + struct.pack("<H", len(text)) + text


def gap_tags(gaps):
    out = []
    for g, (start, end) in enumerate(gaps):
        out.append(tag_int(bytes([GAP_START]) + str(g).encode(), start))
        out.append(tag_int(bytes([GAP_END]) + str(g).encode(), end))
    return out


class Hashes:
    """The part hashes and the file hash of some content (a file of one part has
    its part's hash as file hash). Part hashes may be given for parts already
    hashed, so that tests reuse a large common first part."""

    def __init__(self, data, known=None):
        known = known or {}
        self.parts = []
        for k in range(max(1, math.ceil(len(data) / PART))):
            piece = data[k * PART:(k + 1) * PART]
            self.parts.append(known.get((k, len(piece))) or md4(piece))
        self.file = self.parts[0] if len(self.parts) == 1 else md4(b"".join(self.parts))


def record(version, name, size, file_hash, part_hashes=None, tags=()):
    body = [tag_str(bytes([NAME]), name), tag_int(bytes([SIZE]), size)] + list(tags)
    out = bytes([version, 2]) + struct.pack("<I", 0) + file_hash + struct.pack("<I", len(body)) + b"".join(body)
    if math.ceil(size / PART) >= 2:
        out += b"\x01" + b"".join(part_hashes) if part_hashes else b"\x00"
    if math.ceil(size / CRUMB) >= 2:
        out += b"\x00"  # no crumb hashes
    return out


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def seed_directory_layout(temp, name, data, hashes, gaps=(), transferred=None):
    """temp/<name>/1.part.met and its part files 1.<k>.part holding data."""
    folder = os.path.join(temp, name)
    os.makedirs(folder, exist_ok=True)
    for k in range(max(1, math.ceil(len(data) / PART))):
        put(os.path.join(folder, "1.%d.part" % (k + 1)), data[k * PART:(k + 1) * PART])
    tags = [tag_int(bytes([PART_TRANS]), len(data) if transferred is None else transferred),
            tag_str(bytes([TEMP_NAME]), b"")] + gap_tags(gaps)
    put(os.path.join(folder, "1.part.met"),
        record(0xE1, name.encode(), len(data), hashes.file, hashes.parts, tags))
    return folder


def seed_single_layout(temp, number, name, data, hashes, gaps=(), transferred=None):
    """temp/<number>.part holding data and its record temp/<number>.part.met."""
    os.makedirs(temp, exist_ok=True)
    put(os.path.join(temp, "%d.part" % number), data)
    tags = [tag_int(bytes([PART_TRANS]), len(data) if transferred is None else transferred),
            tag_str(bytes([TEMP_NAME]), b"%d.part" % number)] + gap_tags(gaps)
    put(os.path.join(temp, "%d.part.met" % number),
        record(0xE0, name.encode(), len(data), hashes.file, hashes.parts, tags))


def record_tags(data):
    """The tags of a record by name, string and integer values (the others
    are passed over)."""
    count = struct.unpack_from("<I", data, 22)[0]
    at, tags = 26, {}
    fixed = {1: 16, 4: 4, 5: 1, 8: 8}  # hash, float, bool, u64
    for _ in range(count):
        kind = data[at]
        length = struct.unpack_from("<H", data, at + 1)[0]
        tag = data[at + 3:at + 3 + length]
        at += 3 + length
        if kind == 2:
            n = struct.unpack_from("<H", data, at)[0]
            tags[tag] = data[at + 2:at + 2 + n]
            at += 2 + n
        elif kind == 3:
            tags[tag] = struct.unpack_from("<I", data, at)[0]
            at += 4
        elif kind in fixed:
            at += fixed[kind]
        else:
            raise AssertionError("unexpected tag kind %d" % kind)
    return tags


def gaps_in_record(data):
    """The gaps a record holds, sorted."""
    tags = record_tags(data)
    gaps, g = [], 0
    while bytes([GAP_START]) + str(g).encode() in tags:
        gaps.append((tags[bytes([GAP_START]) + str(g).encode()], tags[bytes([GAP_END]) + str(g).encode()]))
        g += 1
    return sorted(gaps)
