"""A downloader that holds a slot asks again for a range the uploader already sent
it on that connection: the range is sent again (or the request is answered with
ICLT_NO_SLOT), on the running upload and after the slot was given again. Only an
exact repeat of the range just completed may be passed over. The downloader is
written here (tests/download/peer_wire.py)."""

import os
import random
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import test_upload  # noqa: E402
import peer_wire  # noqa: E402  (found through the path test_upload sets)
from test_upload import DONE, NO_SLOT, SENDING_PART, SLOT_OPEN, part_request, prepare_uploader  # noqa: E402
from tarnwick_harness import TarnwickTestCase  # noqa: E402

peer_wire.MAX_PAYLOAD = 1 << 20  # upload blocks

# Seconds within which a request must be answered (data or no slot).
ANSWER = 20


class RangeAskedAgainTest(TarnwickTestCase):
    # The upload tests' peer: its hello, and the blocks it reads.
    connect_peer = test_upload.UploadTest.connect_peer
    next_of = staticmethod(test_upload.UploadTest.next_of)
    blocks = test_upload.UploadTest.blocks

    def setUp(self):
        prepare_uploader(self, "tarnwick-again-", "again.bin", random.Random(27).randbytes(300000))

    def answer(self, frames, start, end):
        """The bytes of [start, end) arrive whole, or the request is refused with
        ICLT_NO_SLOT; returns the seconds it took and whether data came. A slot
        offered on the way is passed over."""
        begun = time.monotonic()
        have = set()
        while True:
            left = ANSWER - (time.monotonic() - begun)
            self.assertGreater(left, 0, "no answer to the request for %d..%d within %d s" % (start, end, ANSWER))
            payload = self.next_of(frames, {SENDING_PART, NO_SLOT}, timeout=left)
            if payload[0] == NO_SLOT:
                return time.monotonic() - begun, False
            s, e = struct_range(payload)
            self.assertEqual(payload[25:], self.content[s:e])
            if s < end and e > start:
                have.update(range(max(s, start), min(e, end)))
            if len(have) == end - start:
                return time.monotonic() - begun, True

    def test_a_range_sent_before_is_sent_again(self):
        t = self.start(workdir=self.workdir)
        t.expect(DONE, timeout=60)
        s, frames = self.connect_peer()
        s.sendall(part_request(self.file_hash, [(0, 10000), (10000, 20000), (20000, 30000)]))
        self.assertEqual(self.next_of(frames, {SLOT_OPEN, SENDING_PART})[0], SLOT_OPEN)
        self.blocks(frames, 30000)

        # The first range again, with a new one: both arrive.
        s.sendall(part_request(self.file_hash, [(0, 10000), (30000, 40000)]))
        took, data = self.answer(frames, 0, 10000)
        print("first range asked again: answered in %.1f s (%s)" % (took, "data" if data else "no slot"),
              file=sys.stderr)
        if data:
            self.answer(frames, 30000, 40000)

        # The slot is given up once nothing more is asked; asked again later,
        # on the same connection, the range comes again too.
        deadline = time.monotonic() + 90
        while "End Upload: again.bin" not in t.read_file("log.txt").decode(errors="replace"):
            self.assertLess(time.monotonic(), deadline, "the upload never ended")
            t.drain(0.2)
        s.sendall(part_request(self.file_hash, [(10000, 20000)]))
        took, data = self.answer(frames, 10000, 20000)
        print("asked again after the slot was given again: answered in %.1f s (%s)"
              % (took, "data" if data else "no slot"), file=sys.stderr)
        self.assertEqual(t.quit(), 0)


def struct_range(payload):
    """Start and end of an ICLT_SENDING_PART."""
    return struct.unpack_from("<II", payload, 17)


if __name__ == "__main__":
    unittest.main()
