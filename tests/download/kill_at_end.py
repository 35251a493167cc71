"""A client killed (SIGKILL) at a step of a download's end takes the end up at
its next start from what is on disk: the whole file reaches the incoming
directory once, under its own name, with nothing fetched again (there is no
peer at all: a download that needed data would never end), and nothing of the
download is left in the temp directory.

The downloads' data is all in the temp directory when the client starts (as an
earlier run leaves it), so that the end runs at once; the file-system tracer
(tools/fstrace) stops the client at the step, where it is killed. Each layout
and the move across file systems is a test file of its own
(test_kill_at_end_parts.py, test_kill_at_end_one_file.py,
test_kill_during_copy.py), so that they run side by side."""

import os
import time

from end_trace import DATA, NAME, WAIT, incoming_names, kill, seed, start_client, tracer_env, wait_finished, \
    wait_stopped
from tarnwick_harness import TarnwickTestCase

# What the restarted client must never say: a wrong part, a part lost, a move
# that failed.
NEVER = ("Corrupt", "Part file deleted", "could not be moved", "not found.", "Can't check")


class KillAtEndRuns(TarnwickTestCase):
    single = False

    def setUp(self):
        self.dir = self.private_dir()

    def prepare(self):
        """Anything the test needs before the first start (a disk of its own)."""

    def run_step(self, step):
        """Kills the client at step ("before|after:op:text[:n]") of the end of
        the seeded download, then checks what the next start makes of it."""
        seed(self.dir, self.single)
        stopped = os.path.join(self.private_dir(), "stopped")
        t = start_client(self, self.dir, env=tracer_env([self.dir], stop=step, stopped=stopped),
                         args=["cps x"] if self.single else [])
        where = wait_stopped(t, stopped)
        kill(t)
        # Nothing under the final name that is not the whole file.
        final = os.path.join(self.dir, "incoming", NAME)
        if os.path.exists(final):
            with open(final, "rb") as f:
                self.assertTrue(f.read() == DATA, "%s: a file not whole under the final name" % where)

        t = start_client(self, self.dir)
        self.assertTrue(wait_finished(t, final, DATA, WAIT), "%s: %s" % (where, t.output[-3000:]))
        temp = os.path.join(self.dir, "temp")
        end = time.monotonic() + WAIT
        while time.monotonic() < end and os.listdir(temp):
            t.drain(0.2)
        t.drain(1)
        self.assertEqual(os.listdir(temp), [], where)
        self.assertEqual(incoming_names(self.dir), [NAME], where)
        for line in NEVER:
            self.assertNotIn(line, t.output, where)
        self.assertEqual(t.quit(), 0)
        return t
