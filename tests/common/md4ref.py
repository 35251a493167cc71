"""An MD4 (RFC 1320) independent of the client's, for checking its file hashes.

md4() is the system's cryptography library (OpenSSL's libcrypto, through
ctypes) when it has MD4 and gives the RFC's results, else python_md4(), a small
one in pure Python. The tests hash tens of megabytes: at about 2 MB/s the pure
Python one made the tests' own hashing most of their work on a loaded machine."""

import ctypes
import ctypes.util
import struct

_MASK = 0xFFFFFFFF


def _rotl(x, n):
    x &= _MASK
    return ((x << n) | (x >> (32 - n))) & _MASK


def _compress(state, block):
    x = struct.unpack("<16I", block)
    a, b, c, d = state

    def f(x_, y, z):
        return (x_ & y) | (~x_ & z)

    def g(x_, y, z):
        return (x_ & y) | (x_ & z) | (y & z)

    def h(x_, y, z):
        return x_ ^ y ^ z

    for k in (0, 4, 8, 12):
        a = _rotl(a + f(b, c, d) + x[k], 3)
        d = _rotl(d + f(a, b, c) + x[k + 1], 7)
        c = _rotl(c + f(d, a, b) + x[k + 2], 11)
        b = _rotl(b + f(c, d, a) + x[k + 3], 19)
    for k in (0, 1, 2, 3):
        a = _rotl(a + g(b, c, d) + x[k] + 0x5A827999, 3)
        d = _rotl(d + g(a, b, c) + x[k + 4] + 0x5A827999, 5)
        c = _rotl(c + g(d, a, b) + x[k + 8] + 0x5A827999, 9)
        b = _rotl(b + g(c, d, a) + x[k + 12] + 0x5A827999, 13)
    for k in (0, 2, 1, 3):
        a = _rotl(a + h(b, c, d) + x[k] + 0x6ED9EBA1, 3)
        d = _rotl(d + h(a, b, c) + x[k + 8] + 0x6ED9EBA1, 9)
        c = _rotl(c + h(d, a, b) + x[k + 4] + 0x6ED9EBA1, 11)
        b = _rotl(b + h(c, d, a) + x[k + 12] + 0x6ED9EBA1, 15)
    return ((state[0] + a) & _MASK, (state[1] + b) & _MASK,
            (state[2] + c) & _MASK, (state[3] + d) & _MASK)


def python_md4(data):
    """The 16-byte MD4 digest of data (bytes-like), in pure Python."""
    data = bytes(data)
    length_bits = (len(data) * 8) & 0xFFFFFFFFFFFFFFFF
    padded = data + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", length_bits)
    state = (0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476)
    view = memoryview(padded)
    for i in range(0, len(padded), 64):
        state = _compress(state, view[i:i + 64])
    return struct.pack("<4I", *state)


RFC1320_VECTORS = [
    (b"", "31d6cfe0d16ae931b73c59d7e0c089c0"),
    (b"a", "bde52cb31de33e46245e05fbdbd6fb24"),
    (b"abc", "a448017aaf21d8525fc10ae87aa6729d"),
    (b"message digest", "d9130a8164549fe818874806e1c7014b"),
    (b"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"),
    (b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "043f8582f241db351ce627e153e7f0e4"),
    (b"1234567890" * 8, "e33b4ddc9c38f2199c3e7b164fcc0536"),
]


def _library_md4():
    """MD4 from libcrypto, or None when it is not there or gets a vector wrong."""
    name = ctypes.util.find_library("crypto")
    if not name:
        return None
    try:
        digest = ctypes.CDLL(name).MD4
    except (OSError, AttributeError):
        return None
    digest.restype = ctypes.c_void_p
    digest.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]

    def library_md4(data):
        data = bytes(data)
        out = ctypes.create_string_buffer(16)
        digest(data, len(data), out)
        return out.raw

    if all(library_md4(data).hex() == hexdigest for data, hexdigest in RFC1320_VECTORS):
        return library_md4
    return None


md4 = _library_md4() or python_md4


def md4_hex(data):
    return md4(data).hex()
