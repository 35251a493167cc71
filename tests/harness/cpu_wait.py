"""How long processes waited for a processor while they were ready to run.

A test that measures a pace (bytes per second, an answer's delay) can only
blame the program when the machine let the program and the test's own helpers
run: on a loaded machine they wait in the scheduler's queue, and the pace is
the machine's. The kernel counts that wait per thread (the second field of
/proc/<pid>/task/<tid>/schedstat, in nanoseconds)."""

import os


def _waits(pid):
    """{tid: nanoseconds waited} of every thread of the process; None when the
    kernel does not count it."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[tid] = int(f.read().split()[1])
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        except (OSError, ValueError, IndexError):
            return None
    return out


class CpuWait:
    """CpuWait(pid, ...) starts counting; seconds() is the longest time any one
    of the processes (summed over its threads) has waited for a processor since,
    or None when the kernel does not tell."""

    def __init__(self, *pids):
        self.pids = pids
        self.start = {pid: _waits(pid) for pid in pids}

    def seconds(self):
        longest = 0
        for pid in self.pids:
            before, now = self.start[pid], _waits(pid)
            if before is None or now is None:
                return None
            # A thread started since counts whole; one that ended is lost.
            waited = sum(ns - before.get(tid, 0) for tid, ns in now.items())
            longest = max(longest, waited)
        return longest / 1e9
