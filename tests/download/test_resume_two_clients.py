"""The road between two real clients broken in the middle: B is stopped while it
downloads a file of several parts from A and started again in the same
directory, paused at the console before; the download comes back paused from
its record with what it had, and once resumed ends byte-identical to A's file
with its temp directory clean."""

import os
import re
import time
import unittest

from test_two_clients import PART, WAIT, TwoClientsBase, content

# The line under the name in "vd": status, size and transferred KiB.
TRANSFERRED = re.compile(r"tarn resumed\.bin:\n\t\t[^\t]*\t\d+k\t(\d+)k\t")


class ResumeTest(TwoClientsBase):
    def test_download_resumes_after_restart(self):
        data = content(4, 2 * PART + 1000)
        files = {"tarn resumed.bin": data}
        a = self.sharer(files)
        # Slow enough that B is stopped before the end even when the machine is
        # so busy that each command takes seconds: the whole file takes 40 s.
        self.command(a, "dumax 0 500")
        b = self.client()
        self.log_in(b)
        self.search_and_download(b, "resumed", 1)
        deadline = time.monotonic() + WAIT

        def received(t):
            """The transferred KiB that "vd" shows for the download."""
            m = TRANSFERRED.search(self.command(t, "vd"))
            return int(m.group(1)) if m else 0

        while received(b) < PART // 2048 and time.monotonic() < deadline:
            b.drain(0.5)
        self.assertGreater(received(b), 0, b.output[-4000:])
        # Paused at the console, it stays paused over the restart.
        self.command(b, "m 1 p")
        b.wait_for("vd", "Paused", 20)
        self.assertEqual(b.quit(), 0)
        self.assertFalse(os.path.exists(b.path("incoming", "tarn resumed.bin")), "finished before the stop")
        self.command(a, "dumax 0 0")
        b2 = self.client(workdir=b.dir)
        # What came before the stop is kept (once its data is checked).
        kept = 0
        end = time.monotonic() + WAIT
        while kept == 0 and time.monotonic() < end:
            kept = received(b2)
            b2.drain(0.3)
        self.assertGreater(kept, 0, b2.output)
        # "Hashing..." while its data is checked, then paused as it was.
        b2.wait_for("vd", "Paused", WAIT)
        self.log_in(b2)
        self.command(b2, "m 1 r")
        self.wait_incoming(b2, files)
        with open(b2.path("log.txt")) as f:
            self.assertIn("Start Old Download: tarn resumed.bin", f.read())
        self.assert_temp_clean(b2, files)
        self.assertEqual(b2.quit(), 0)
        self.assertEqual(a.quit(), 0)


if __name__ == "__main__":
    unittest.main()
