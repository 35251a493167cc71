"""A small file system for tests of a full disk: a tmpfs of a given size mounted
on a test's own directory, in a mount namespace private to the test process, so
that nothing outlives the test. Root only; the test is skipped otherwise."""

import ctypes
import os
import subprocess

CLONE_NEWNS = 0x00020000


def private_mount_namespace():
    """True when this process now has mounts of its own."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return False
    return subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True).returncode == 0


def mount_small_disk(test, path, size):
    """Mounts a tmpfs of size bytes on path (which must exist) for the rest of the
    test, or skips the test where that can't be done."""
    if not private_mount_namespace():
        test.skipTest("needs root and a private mount namespace to mount a small tmpfs")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", path], capture_output=True)
    if mounted.returncode != 0:
        test.skipTest("mounting a tmpfs is not permitted here: %s" % mounted.stderr.decode().strip())
    test.addCleanup(subprocess.run, ["umount", "-l", path], capture_output=True)
