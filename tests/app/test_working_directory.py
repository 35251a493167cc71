"""The working directory holds every file the client keeps: without one it starts
nothing.

- Started in a directory that no longer exists, the client says so in one line
  and exits with status 1. It runs in a mount namespace of its own where every
  mount is read-only, so that it could write nowhere else either (it once took
  the root for its working directory)."""

import os
import subprocess
import unittest

from tarnwick_harness import BIN, TarnwickTestCase

GONE_LINE = "The working directory can't be found (No such file or directory); exiting.\n"

# Removes the directory it was started in, makes every mount of its namespace
# read-only and starts the client there.
START_IN_REMOVED = r"""
cd "$1" && rmdir "$1" || exit 90
for m in $(awk '{print $2}' /proc/self/mounts | sort -u); do
    mount -o remount,bind,ro "$m" 2>/dev/null
done
touch /tarnwick-must-not-be-written 2>/dev/null && exit 91
exec "$2"
"""


def namespaces_allowed():
    if os.geteuid() != 0:
        return False
    return subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode == 0


class WorkingDirectoryTest(TarnwickTestCase):
    def setUp(self):
        if not namespaces_allowed():
            self.skipTest("needs root and a mount namespace of its own")

    def test_started_in_a_removed_directory_it_exits_at_once_touching_nothing(self):
        work = os.path.join(self.private_dir(), "work")
        os.mkdir(work)
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", START_IN_REMOVED, "sh",
                               work, BIN], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertNotIn(done.returncode, (90, 91), "the set-up failed: %r" % done)
        self.assertEqual(done.stdout.decode(), GONE_LINE)
        self.assertEqual(done.stderr.decode(), "")
        self.assertEqual(done.returncode, 1)
        self.assertFalse(os.path.exists(work))


if __name__ == "__main__":
    unittest.main()
