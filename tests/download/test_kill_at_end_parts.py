"""A download of a directory of parts killed at each step of its end: see
kill_at_end.py."""

import unittest

from kill_at_end import KillAtEndRuns


class KillAtEndPartsTest(KillAtEndRuns):
    def test_during_the_join(self):
        # Part 2 appended to part 1's file, nothing of it on disk or deleted.
        self.run_step("after:copy:/end.bin/1.1.part")
        self.tearDown_dir()
        # The joined file synced and part 2's file deleted, part 3's not yet.
        self.run_step("after:unlink:/end.bin/1.2.part")

    def test_at_the_end_check(self):
        # Every part joined and deleted: the whole file is in part 1's file.
        self.run_step("after:unlink:/end.bin/1.3.part")

    def test_during_the_move(self):
        # In incoming, the record still there.
        self.run_step("after:rename:/incoming/end.bin")
        self.tearDown_dir()
        # The record gone, its directory not yet.
        self.run_step("after:unlink:/end.bin/1.part.met")

    def tearDown_dir(self):
        self.dir = self.private_dir()


if __name__ == "__main__":
    unittest.main()
