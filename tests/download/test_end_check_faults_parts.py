"""Faults at the end check of a download of a directory of parts: see
end_faults.py."""

import unittest

from end_faults import EndCheckFaultRuns
from tarnwick_harness import TarnwickTestCase


class EndCheckFaultsPartsTest(EndCheckFaultRuns, TarnwickTestCase):
    pass


if __name__ == "__main__":
    unittest.main()
