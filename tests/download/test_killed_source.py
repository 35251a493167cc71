"""A real second client sharing a file, killed with SIGKILL while it serves
the file to the downloading client; alone, or beside a third real client
sharing the same file. The downloader stays alive, and with the third client
the file ends byte-identical."""

import os
import re
import signal
import time
import unittest

from part_records import CRUMB
from test_lost_sources import DATA, FILE_HASH, NAME, SIZE, LostSourceBase

# The line under the name in "vd": status, size and transferred KiB.
TRANSFERRED = re.compile(r"\n\t\t[^\t]*\t\d+k\t(\d+)k\t")


class RealSourceKilledTest(LostSourceBase):
    """Real clients share the file; the downloader's source is killed with SIGKILL."""

    def received(self, t):
        m = TRANSFERRED.search(self.command(t, "vd"))
        return int(m.group(1)) * 1024 if m else 0

    def run_case(self, second):
        files = {NAME: DATA}
        # Slow enough that the kill comes before the end however busy the machine.
        sharers = [self.sharer(files) for _ in range(2 if second else 1)]
        for s in sharers:
            self.command(s, "dumax 0 25")
        b = self.downloading()
        self.wait_until(b, lambda: self.received(b) >= CRUMB // 4, "the first bytes")
        victim = self.serving(sharers)
        os.killpg(victim.proc.pid, signal.SIGKILL)
        victim.wait_exit(30)
        self.assertLess(self.received(b), SIZE)
        b.wait_for("m 1 v", "Gone", 60)
        self.assert_alive(b)
        if second:
            rest = [s for s in sharers if s is not victim][0]
            self.command(rest, "dumax 0 0")
            self.wait_incoming(b, files)
            self.assert_alive(b)
            self.assertEqual(rest.quit(), 0)
        self.assert_quits(b)

    def serving(self, sharers):
        """A sharer that is serving the file to the downloader right now."""
        end = time.monotonic() + 60
        while time.monotonic() < end:
            for s in sharers:
                if "(1) " + NAME in self.command(s, "vu"):
                    return s
        self.fail("no sharer serves the file")

    def test_killed_alone(self):
        self.run_case(second=False)

    def test_killed_beside_a_second_source(self):
        self.run_case(second=True)


if __name__ == "__main__":
    unittest.main()
