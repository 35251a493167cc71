"""The file that reaches the incoming directory is the file whose hash was
checked, with one data file (`cps x`): see end_check.py for the runs."""

import unittest

from end_check import EndCheckRuns


class EndCheckTest(EndCheckRuns):
    def test_one_data_file(self):
        self.run_layout(single=True)


if __name__ == "__main__":
    unittest.main()
