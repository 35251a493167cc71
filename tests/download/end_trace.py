"""Running the client with the file-system tracer (tools/fstrace) preloaded:
its record of what the client did to the files, faults injected into opens
and reads of one file, and a stop at a chosen step of a download's end, where
the test kills the client. Also downloads whose data is all in the temp
directory when the client starts (seeded, as an earlier run leaves them), so
that their end runs at once with no peer."""

import errno
import os
import random
import signal
import time

import pref_met
from part_records import PART, Hashes, seed_directory_layout, seed_single_layout
from serving_peer import wait_for_file
from small_disk import mount_small_disk
from tarnwick_harness import ENTER, WELCOME, free_port, tool

WAIT = 120  # seconds a download's end may take under the sanitizers on a busy machine
TRACER = tool("fstrace.so")

# Two different parts and a short third, hashed once for all the tests of a module.
DATA = random.Random(33).randbytes(2 * PART) + random.Random(34).randbytes(54321)
HASHES = Hashes(DATA)
NAME = "end.bin"


def tracer_env(roots, log=None, copy_records=False, arm=None, fail=None, stop=None, stopped=None):
    """The environment that preloads the tracer: roots (the directories whose
    files count), the record's path, faults ("ops:errno:ms:text"), a stop
    ("before|after:op:text[:n]") and the file the stop writes."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"LD_PRELOAD": TRACER, "FSTRACE_ROOT": ":".join(roots),
           # The tracer stands in front of the sanitizer's own library.
           "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
    if log:
        env["FSTRACE_LOG"] = log
    if copy_records:
        env["FSTRACE_COPY"] = ".part.met"
    if arm:
        env["FSTRACE_ARM"] = arm
    if fail:
        env["FSTRACE_FAIL"] = fail
    if stop:
        env["FSTRACE_STOP"] = stop
        env["FSTRACE_STOPPED"] = stopped
    return env


def fault(ops, name, ms, text):
    """A FSTRACE_FAIL value: ops ("open", "read" or both) of paths holding text
    fail with the errno called name for ms milliseconds."""
    return "%s:%d:%d:%s" % (ops, getattr(errno, name), ms, text)


def seed(workdir, single, name=NAME, data=DATA, hashes=HASHES):
    """The whole file in the temp directory with a record that says so."""
    temp = os.path.join(workdir, "temp")
    if single:
        seed_single_layout(temp, 7, name, data, hashes)
    else:
        seed_directory_layout(temp, name, data, hashes)


def start_client(case, workdir, env=None, args=()):
    t = case.start(workdir=workdir, env=env, args=list(args))
    t.expect(WELCOME)
    t.expect(ENTER)
    return t


def wait_stopped(t, stopped, seconds=WAIT):
    """Waits until the tracer stopped the client at its step; the step's line."""
    end = time.monotonic() + seconds
    while time.monotonic() < end and not os.path.exists(stopped):
        t.drain(0.2)
    if not os.path.exists(stopped):
        raise AssertionError("the client never reached the step; output:\n" + t.output[-3000:])
    with open(stopped) as f:
        return f.read().strip()


def kill(t):
    os.killpg(t.proc.pid, signal.SIGKILL)
    t.wait_exit()


def incoming_names(workdir):
    folder = os.path.join(workdir, "incoming")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def incoming_on_own_disk(case, workdir, room=64 * 1024 * 1024):
    """The incoming directory of workdir on a file system of its own (a tmpfs
    of the test's), with no reserve of free space to keep, so that a file of
    the size of DATA fits."""
    incoming = os.path.join(workdir, "incoming")
    os.makedirs(incoming, exist_ok=True)
    mount_small_disk(case, incoming, room)
    user = [(pref_met.NAME, pref_met.STRING, "mover"), (pref_met.VERSION, pref_met.INT, 10501)]
    with open(os.path.join(workdir, "pref.met"), "wb") as f:
        f.write(pref_met.make_pref_met(0, 0, bytes(range(1, 17)), user,
                                       [("doorPort", pref_met.INT, free_port()), ("resHD", pref_met.INT, 0)]))
    return incoming


def wait_finished(t, path, data, seconds=WAIT):
    """Waits until path holds data (the client's output kept read); true when it does."""
    return wait_for_file(path, data, seconds, t)
