"""Shared pieces of the transport end-to-end tests: starting the framepeer tool
(the program's socket pool driven by a core task thread) and an independent
reader and writer of the framed packet format:

    0xE3 | u32 little-endian length L (counting the opcode) | opcode | L-1 bytes
"""

import os
import queue
import select
import socket
import struct
import subprocess
import threading
import time

from tarnwick_harness import tool

MARKER = 0xE3


def frame(opcode, body=b"", marker=MARKER):
    return struct.pack("<BIB", marker, len(body) + 1, opcode) + body


class FrameReader:
    """Cuts a byte stream into (opcode, body) packets; checks every header."""

    def __init__(self):
        self.buffer = bytearray()

    def feed(self, data):
        self.buffer += data
        out = []
        while len(self.buffer) >= 5:
            marker, length = struct.unpack_from("<BI", self.buffer)
            if marker != MARKER or length == 0:
                raise ValueError("bad header %r" % bytes(self.buffer[:5]))
            if len(self.buffer) < 5 + length:
                break
            out.append((self.buffer[5], bytes(self.buffer[6:5 + length])))
            del self.buffer[:5 + length]
        return out


class FramePeer:
    """The framepeer tool as a child process; its output lines arrive in a queue."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([tool("framepeer")] + [str(a) for a in args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        self.all = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.all.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def expect(self, prefix, timeout=10.0):
        """The next line starting with prefix (other lines are skipped)."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %.1fs; output: %r" % (prefix, timeout, self.all[-20:]))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("framepeer ended before %r; output: %r" % (prefix, self.all[-20:]))
            if line.startswith(prefix):
                return line

    def counter(self, name, timeout=10.0):
        """The next "<name> <count> <ms>" report as (count, ms)."""
        parts = self.expect(name + " ", timeout).split()
        return int(parts[1]), int(parts[2])

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def dial(port, timeout=10.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_packets(sock, count, timeout=20.0):
    """Reads until count packets have come; returns them."""
    reader = FrameReader()
    got = []
    end = time.monotonic() + timeout
    while len(got) < count:
        left = end - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            raise AssertionError("only %d of %d packets within %.0fs" % (len(got), count, timeout))
        data = sock.recv(1 << 20)
        if not data:
            raise AssertionError("connection ended after %d of %d packets" % (len(got), count))
        got += reader.feed(data)
    return got


def closed_by_peer(sock, timeout=5.0):
    """True when the other side ends the connection within the time (bytes it
    still sends are skipped)."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return False
        try:
            if not sock.recv(65536):
                return True
        except ConnectionResetError:
            return True
