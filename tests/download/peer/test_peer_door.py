"""The peer door of the real client while one stranger, on one loopback address
(127.0.0.9), keeps trying to hold HELD connections open: silent ones, or ones
that each say hello as a user of their own.

- The stranger holds at most MOST_PER_ADDRESS connections that said hello; a
  silent one is closed once it has had HELLO_TIME to say hello; honest peers
  from other loopback addresses (127.0.0.20 onwards) are all answered
  meanwhile; the strangers' connections and hellos add nothing to log.txt.
- The owner's own download, which dials out, finishes while the stranger holds
  the door of a client whose maximum of connections ("mcon") is lower than what
  the stranger tries to hold, within a generous bound of the same download
  without the stranger: one that rules out waiting for a source's next try
  (about a minute), not a speed. Silent connections make room for it.

Peers here are written from the wire format (framing and hello from
peer_wire.py); the sharing side of the download is a second real client and
the index server is tests/server's."""

import os
import select
import socket
import struct
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server"))

from peer_wire import HELLO_ANSWER, Frames, frame, hello_payload, next_of, record  # noqa: E402
from test_two_clients import PART, TwoClientsBase, content  # noqa: E402

STRANGER = "127.0.0.9"
STRANGER_ID = struct.unpack("<I", socket.inet_aton(STRANGER))[0]
HELD = 60                # more than the door's room with the defaults (55)
MOST_PER_ADDRESS = 16
HELLO_TIME = 10.0
HONEST = 10
# The stranger need not be faster than this to hold all it can; it spares a
# shared machine.
STRANGER_RATE = 500     # new connections a second
ANSWER_WITHIN = 30.0
# The owner's download with the stranger may take this much longer than without.
STALL_BOUND = lambda unattacked: 2 * unattacked + 30  # noqa: E731


class Stranger(threading.Thread):
    """Keeps trying to hold HELD connections from STRANGER, replacing each one
    the client closes; with hello, each says hello as a user of its own."""

    def __init__(self, port, hello):
        super().__init__(daemon=True)
        self.port, self.hello = port, hello
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.opened = 0
        self.answered_now = 0
        self.most_answered = 0
        self.longest_closed = 0.0   # the longest a connection lived before the client closed it
        self.error = None

    def open_one(self, n):
        s = socket.socket()
        try:
            s.bind((STRANGER, 0))
            s.settimeout(2)
            s.connect(("127.0.0.1", self.port))
            if self.hello:
                user_hash = struct.pack("<I", 0x57A40000 + n) + bytes(12)
                s.sendall(frame(hello_payload(record(user_hash, STRANGER_ID, 7000 + n % 1000), 7000 + n % 1000)))
            s.setblocking(False)
            return s
        except OSError:
            s.close()
            return None

    def run(self):
        held = {}   # socket -> [opened at, bytes, answered]
        began = time.monotonic()
        try:
            while not self.stop.is_set():
                while len(held) < HELD and not self.stop.is_set():
                    ahead = self.opened / STRANGER_RATE - (time.monotonic() - began)
                    if ahead > 0:
                        break
                    s = self.open_one(self.opened)
                    self.opened += 1
                    if s is None:
                        break
                    held[s] = [time.monotonic(), b"", False]
                readable = select.select(list(held), [], [], 0.05)[0] if held else []
                if not held:
                    time.sleep(0.05)
                for s in readable:
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        with self.lock:
                            self.longest_closed = max(self.longest_closed, time.monotonic() - held[s][0])
                        del held[s]
                        s.close()
                        continue
                    held[s][1] += data
                    if not held[s][2] and len(held[s][1]) >= 6 and held[s][1][5] == HELLO_ANSWER:
                        held[s][2] = True
                with self.lock:
                    self.answered_now = sum(1 for v in held.values() if v[2])
                    self.most_answered = max(self.most_answered, self.answered_now)
        except Exception as e:  # reported by the test
            self.error = repr(e)
        finally:
            for s in held:
                s.close()

    def end(self):
        self.stop.set()
        self.join(30)


def honest_peer(port, n):
    """A peer from a loopback address of its own: True when its hello is answered."""
    source = "127.0.0.%d" % (20 + n)
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(ANSWER_WITHIN)
        s.connect(("127.0.0.1", port))
        client_id = struct.unpack("<I", socket.inet_aton(source))[0]
        user_hash = struct.pack("<I", 0x40E50000 + n) + bytes(12)
        s.sendall(frame(hello_payload(record(user_hash, client_id, 6100 + n), 6100 + n)))
        return next_of(Frames(s), {HELLO_ANSWER}, timeout=ANSWER_WITHIN)[0] == HELLO_ANSWER
    except (OSError, AssertionError):
        return False
    finally:
        s.close()


class PeerDoorTest(TwoClientsBase):
    def stranger(self, port, hello):
        s = Stranger(port, hello)
        self.addCleanup(s.end)
        s.start()
        # Until the stranger has tried to fill the door.
        end = time.monotonic() + 60
        while s.opened < HELD and time.monotonic() < end:
            time.sleep(0.1)
        self.assertIsNone(s.error)
        return s

    def test_honest_peers_get_in_while_one_address_holds_connections(self):
        t = self.start_console()
        for hello in (False, True):
            with self.subTest(hello=hello):
                s = self.stranger(t.peer_port, hello)
                answered = sum(1 for n in range(HONEST) if honest_peer(t.peer_port, n + (HONEST if hello else 0)))
                self.assertEqual(answered, HONEST, "honest peers answered while the stranger held the door")
                if hello:
                    self.assertGreater(s.most_answered, 0)
                    self.assertLessEqual(s.most_answered, MOST_PER_ADDRESS)
                else:
                    # A silent connection is let go once it had its time to say hello.
                    end = time.monotonic() + 60
                    while s.longest_closed < HELLO_TIME / 2 and time.monotonic() < end:
                        t.drain(0.5)
                    self.assertGreaterEqual(s.longest_closed, HELLO_TIME / 2, "no silent connection was let go")
                s.end()
                self.assertIsNone(s.error)
        self.assertEqual(t.quit(), 0)
        # Thousands of connections and hellos from strangers leave log.txt as
        # it was: the start and the end.
        log = t.read_file("log.txt").decode(errors="replace")
        self.assertLessEqual(log.count("\n"), 4, log[-2000:])

    def download_time(self, b, word, name, data):
        began = time.monotonic()
        self.search_and_download(b, word, 1)
        self.wait_incoming(b, {name: data})
        return time.monotonic() - began

    def test_the_owner_download_dials_out_while_one_address_holds_the_door(self):
        first = ("tarnfirst quiet.bin", content(11, PART // 2))
        second = ("tarnsecond held.bin", content(12, PART // 2))
        a = self.sharer(dict([first, second]))
        b = self.client()
        # Fewer connections than the stranger tries to hold.
        self.command(b, "mcon 10")
        self.log_in(b)
        unattacked = self.download_time(b, "tarnfirst", *first)

        s = self.stranger(b.peer_port, hello=False)
        m = b.mark()
        attacked = self.download_time(b, "tarnsecond", *second)
        s.end()
        self.assertIsNone(s.error)
        print("\nthe owner's download: %.1f s alone, %.1f s while %s held the door (%d connections tried)"
              % (unattacked, attacked, STRANGER, s.opened), file=sys.stderr)
        self.assertLess(attacked, STALL_BOUND(unattacked), b.output[m:][-3000:])
        self.assertNotIn("Can't make new connection.", b.output[m:])
        self.assertEqual(b.quit(), 0)
        self.assertEqual(a.quit(), 0)


if __name__ == "__main__":
    unittest.main()
