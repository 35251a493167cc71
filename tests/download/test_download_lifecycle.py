"""A download at the real prompt: started from a link whose name tries to leave
the temp directory, shown with its state and priority, paused, resumed from its
record after a restart, resumed by the user and cancelled."""

import os
import time
import unittest

from tarnwick_harness import ENTER, HASHING_LINES, WELCOME, TarnwickTestCase, free_port

HASH = "0123456789ABCDEF0123456789ABCDEF"
LINK = "dllink trwk://|file|..%2F..%2Fevil|1000000|" + HASH + "|"


class DownloadLifecycleTest(TarnwickTestCase):
    def start_client(self, workdir, port):
        t = self.start(args=["port %d" % port], workdir=workdir)
        t.expect(WELCOME + "\n" + ENTER + "\n")
        t.expect("> ")
        return t

    def command(self, t, line):
        return t.command(line, drop=HASHING_LINES)

    def wait_for(self, t, line, needle, seconds=15):
        shown = ""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            shown = self.command(t, line)
            if needle in shown:
                return shown
            t.drain(0.2)
        self.fail("%r never showed %r; last:\n%s" % (line, needle, shown))

    def test_start_pause_restart_resume_cancel(self):
        d = self.private_dir()
        port = free_port()
        t = self.start_client(d, port)
        # The core thread starts it after the prompt is back.
        m = t.mark()
        t.line(LINK)
        t.expect("Downloading: evil", start=m)
        # The only active download is the highest one, looking for data.
        shown = self.wait_for(t, "vd", "Looking...")
        self.assertIn("evil", shown)
        self.assertIn("Highest", shown)
        record = os.path.join(d, "temp", "evil", "1.part.met")
        self.assertTrue(os.path.exists(record))
        with open(record, "rb") as f:
            self.assertEqual(f.read(1), b"\xe1")
        # Nothing was made outside the temp directory's own folder.
        self.assertEqual(sorted(os.listdir(os.path.join(d, "temp"))), ["evil"])
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(d), "evil")))

        m = t.mark()
        t.line(LINK)
        t.expect("You are already downloading evil.", start=m)

        # Pausing the highest download lowers it to High.
        self.command(t, "m 1 p")
        shown = self.wait_for(t, "vd", "Paused")
        self.assertIn("High", shown)
        self.assertNotIn("Highest", shown)
        self.assertEqual(t.quit(), 0)

        # The record brings it back paused; its data is checked first.
        t = self.start_client(d, port)
        shown = self.wait_for(t, "vd", "Paused")
        self.assertIn("evil", shown)
        with open(os.path.join(d, "log.txt")) as f:
            self.assertIn("Start Old Download: evil", f.read())

        self.command(t, "m 1 r")
        shown = self.wait_for(t, "vd", "Looking...")
        self.assertIn("Highest", shown)
        self.assertIn("No sources for: evil: status: Looking...\t\tpriority: Highest", self.command(t, "m 1 v"))

        self.command(t, "m 1 c")
        end = time.monotonic() + 15
        while os.path.exists(record) and time.monotonic() < end:
            t.drain(0.2)
        self.assertFalse(os.path.exists(record))
        # The record goes first; the list entry goes once the cancel is done.
        shown = self.command(t, "vd")
        while "evil" in shown and time.monotonic() < end + 15:
            t.drain(0.2)
            shown = self.command(t, "vd")
        self.assertNotIn("evil", shown)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
