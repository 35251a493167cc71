"""Faults at the end check of a download of one data file: see end_faults.py."""

import unittest

from end_faults import EndCheckFaultRuns
from tarnwick_harness import TarnwickTestCase


class EndCheckFaultsOneFileTest(EndCheckFaultRuns, TarnwickTestCase):
    single = True
    # Its data file is synced once by the first record saved after the start,
    # and once more by the end, just before the check.
    arm = "fsync:/temp/7.part:2"
    finished = "/temp/7.part"

    def test_keeping_no_corrupted_file(self):
        self.assertEqual(self.run_fault("open", "EMFILE", 300, args=["save -"]), 1)


if __name__ == "__main__":
    unittest.main()
