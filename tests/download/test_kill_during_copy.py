"""A download whose incoming directory is on another file system (a tmpfs of
this test's own) killed while its file is copied there: no name in incoming
holds less than the whole file, the copy left behind is removed at the next
start, and the file arrives once. See kill_at_end.py."""

import os
import unittest

from end_trace import incoming_on_own_disk
from kill_at_end import KillAtEndRuns


class KillDuringCopyTest(KillAtEndRuns):
    def setUp(self):
        super().setUp()
        incoming_on_own_disk(self, self.dir)

    def test_the_copy_half_done(self):
        # Copied under its temporary name, not yet on disk nor renamed.
        t = self.run_step("before:fsync:.moving")
        self.assertNotIn(".moving", " ".join(os.listdir(os.path.join(self.dir, "incoming"))), t.output)

    def test_the_copy_renamed_before_the_source_went(self):
        # Under its final name, the data still in temp as well.
        self.run_step("after:rename:/incoming/end.bin")


if __name__ == "__main__":
    unittest.main()
