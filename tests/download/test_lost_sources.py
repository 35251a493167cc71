"""Sources the client dialled that go away in the middle of a transfer. The
downloading client stays alive, and the download goes on with the sources that
remain (or with one that comes later) to a byte-identical file.

- A peer written here (serving_peer.DialledPeer) that an independent index
  server names as a source: the client dials it, it sends part of the file and
  then resets the connection (SO_LINGER 0) or closes it; alone, or while a
  second dialled source transfers too (which then holds back the rest until
  the first has gone).
- A control: a peer that dialled in and resets.

(test_killed_source.py kills a real sharing client instead.)"""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))

from index_server import HIGH_ID_LOCALHOST  # noqa: E402
from part_records import CRUMB, md4  # noqa: E402
from serving_peer import DialledPeer, ServingPeer, wait_for_file  # noqa: E402
from test_two_clients import TwoClientsBase, content  # noqa: E402

WAIT = 120              # seconds a download (or a step of one) may take under the sanitizers
DROP_AT = 300800        # data bytes a dropping source sends before it goes
HOLD = 20480            # data bytes a second source sends before it waits for the first to go
SIZE = 3 * CRUMB + 1000
DATA = content(39, SIZE)
FILE_HASH = md4(DATA)   # a file of one part is named by that part's MD4
NAME = "lost source.bin"


class LostSourceBase(TwoClientsBase):
    """A sharing index server, a downloading client logged in to it, and checks
    that the client lives."""

    def downloading(self):
        """A client logged in that downloads the file through its link."""
        t = self.client()
        self.log_in(t)
        m = t.mark()
        t.line("dllink trwk://|file|%s|%d|%s|" % (NAME, SIZE, FILE_HASH.hex().upper()))
        t.expect("Downloading: " + NAME, start=m)
        return t

    def assert_alive(self, t):
        """The client answers at its console and its sanitizers said nothing."""
        self.assertIsNone(t.proc.poll(), "the client died:\n" + t.output[-6000:])
        self.assertIn("\t", self.command(t, "vd"))
        self.assertNotIn("Sanitizer", t.output)

    def assert_quits(self, t):
        self.assertEqual(t.quit(), 0, t.output[-6000:])
        self.assertNotIn("Sanitizer", t.output)

    def wait_until(self, t, condition, what, seconds=WAIT):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if condition():
                return
            if t.proc.poll() is not None:
                self.fail("the client died while waiting for %s:\n%s" % (what, t.output[-6000:]))
            t.drain(0.2)
        self.fail("%s never happened; output:\n%s" % (what, t.output[-6000:]))


class DialledSourceDropsTest(LostSourceBase):
    def peer(self, n, **kwargs):
        p = DialledPeer(n, FILE_HASH, NAME.encode(), lambda a, b: DATA[a:b], **kwargs)
        self.addCleanup(p.close)
        p.start()
        return p

    def offer(self, *peers):
        with self.server.lock:
            self.server.offers[FILE_HASH] = {(HIGH_ID_LOCALHOST, p.listen_port) for p in peers}

    def run_case(self, how, second):
        # Beside a second source, the first sends only once the second is
        # transferring too (and holds back the rest).
        dropper = self.peer(1, drop_after=DROP_AT, drop_how=how, hold_after=0 if second else None)
        others = [self.peer(2, hold_after=HOLD)] if second else []
        self.offer(dropper, *others)
        t = self.downloading()
        if second:
            self.wait_until(t, others[0].holding, "the second source's first bytes")
            dropper.go()
        self.wait_until(t, dropper.dropped.is_set, "the drop")
        t.wait_for("m 1 v", "Gone", 60)
        self.assert_alive(t)
        if second:
            others[0].go()
        else:
            # Nobody else has the file yet: one that comes later gets what the
            # lost source was asked for and did not send.
            late = ServingPeer(t.peer_port, 3, FILE_HASH, NAME.encode(), lambda a, b: DATA[a:b])
            self.addCleanup(late.close)
            late.start()
        self.assertTrue(wait_for_file(t.path("incoming", NAME), DATA, WAIT, t), t.output[-6000:])
        self.assert_alive(t)
        self.assert_quits(t)
        for p in [dropper] + others:
            self.assertIsNone(p.error, p.error)

    def test_source_resets_alone(self):
        self.run_case("rst", second=False)

    def test_source_resets_beside_a_second_source(self):
        self.run_case("rst", second=True)

    def test_source_closes_alone(self):
        self.run_case("fin", second=False)

    def test_source_closes_beside_a_second_source(self):
        self.run_case("fin", second=True)

    def test_peer_that_dialled_in_resets(self):
        t = self.downloading()
        dropper = ServingPeer(t.peer_port, 1, FILE_HASH, NAME.encode(), lambda a, b: DATA[a:b],
                              drop_after=DROP_AT, drop_how="rst")
        self.addCleanup(dropper.close)
        dropper.start()
        self.wait_until(t, dropper.dropped.is_set, "the drop")
        self.assert_alive(t)
        late = ServingPeer(t.peer_port, 2, FILE_HASH, NAME.encode(), lambda a, b: DATA[a:b])
        self.addCleanup(late.close)
        late.start()
        self.assertTrue(wait_for_file(t.path("incoming", NAME), DATA, WAIT, t), t.output[-6000:])
        self.assert_quits(t)


if __name__ == "__main__":
    unittest.main()
