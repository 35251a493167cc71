"""Faults at the end check of a download of a directory of parts: see
end_faults.py."""

import errno
import os
import unittest

from end_faults import NEVER, EndCheckFaultRuns
from end_trace import DATA, NAME, WAIT, fault, seed, start_client, tracer_env, wait_finished
from tarnwick_harness import TarnwickTestCase


class EndCheckFaultsPartsTest(EndCheckFaultRuns, TarnwickTestCase):
    def test_a_read_fault_when_the_resumed_data_is_checked(self):
        # Part 2's file can't be read at the start, when a resumed download's
        # parts are checked: it is not fetched again (there is no peer), and
        # the end reads it whole.
        d = self.private_dir()
        seed(d, False)
        t = start_client(self, d, env=tracer_env([d], fail=fault("read", "EIO", 2000, "/end.bin/1.2.part")))
        self.assertTrue(wait_finished(t, os.path.join(d, "incoming", NAME), DATA, WAIT), t.output[-3000:])
        self.assertIn("Can't check part 2 of %s now: %s" % (NAME, os.strerror(errno.EIO)), t.output)
        for line in NEVER:
            self.assertNotIn(line, t.output)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
