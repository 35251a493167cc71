"""A download of one data file killed at each step of its end: see
kill_at_end.py."""

import unittest

from kill_at_end import KillAtEndRuns


class KillAtEndOneFileTest(KillAtEndRuns):
    single = True

    def test_after_the_end_check(self):
        # Checked and on disk, not moved yet.
        self.run_step("before:rename:/incoming/end.bin")

    def test_during_the_move(self):
        # In incoming, the record still there.
        self.run_step("after:rename:/incoming/end.bin")


if __name__ == "__main__":
    unittest.main()
