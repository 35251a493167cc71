"""The working directory holds every file the client keeps: without one it starts
nothing, and when saves there fail at the stop the exit status says so.

- Started in a directory that no longer exists, the client says so in one line
  and exits with status 1. It runs in a mount namespace of its own where every
  mount is read-only, so that it could write nowhere else either (it once took
  the root for its working directory).
- A save that fails at the stop (the directory read-only, or removed while the
  client runs) leaves the lines naming each file and the exit
  status 1 (a stop where every save succeeds exits 0, as the other tests show)."""

import os
import re
import shutil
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

    def test_a_save_that_fails_at_the_stop_gives_status_1(self):
        # A directory that is read-only from the start (a mount of it on itself,
        # in a namespace of the client's own), and one removed while the client
        # runs: the lines name each file with the cause, and the status is 1.
        read_only = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && '
        cases = [("read-only", read_only, False, "Read-only file system"),
                 ("removed", "", True, "No such file or directory")]
        for name, mount, remove, cause in cases:
            with self.subTest(name):
                work = self.private_dir()
                t = self.start(workdir=work, binary="unshare", args=[
                    "-m", "--propagation", "private", "sh", "-c", mount + 'cd "$1" && exec "$2"', "sh", work, BIN])
                t.expect("Done loading shared files.")
                t.expect("> ")
                if remove:
                    shutil.rmtree(work)
                self.assertEqual(t.quit(), 1, t.output)
                for saved in ("pref.met", "server.met", "known.met", "share.dat", "friend.met"):
                    self.assertRegex(t.output, re.escape("ERROR: couldn't save %s/%s: " % (work, saved))
                                     + ".*" + re.escape(cause))

if __name__ == "__main__":
    unittest.main()
