"""The file that reaches the incoming directory is the file whose hash was
checked, with a directory of parts: see end_check.py for the runs."""

import unittest

from end_check import EndCheckRuns


class EndCheckTest(EndCheckRuns):
    def test_directory_of_parts(self):
        self.run_layout(single=False)


if __name__ == "__main__":
    unittest.main()
