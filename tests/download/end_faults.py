"""A passing fault at the end check of a download is no corruption: with the
finished file's opens or reads failing (EMFILE, EIO) for a moment or for
longer than one wait, the download keeps its file, says why in one line, and
checks it again by itself until the file reaches the incoming directory, with
no "Corrupted Download", no part fetched again (there is no peer: a download
that needed data would never end) and nothing of it left in temp. One data
file is tried with "save -" too (keep no corrupted file), where such a fault
once cost the whole file.

The downloads' data is all in the temp directory when the client starts (as an
earlier run leaves it), so that the end runs at once; the file-system tracer
(tools/fstrace) injects the fault once the end reaches the check. Each layout
is a test file of its own (test_end_check_faults_parts.py,
test_end_check_faults_one_file.py), so that the two run side by side."""

import errno
import os
import re
import time

from end_trace import DATA, NAME, WAIT, fault, incoming_names, seed, start_client, tracer_env, wait_finished

LONG_FAULT_MS = 6000  # longer than the first wait before the check is tried again
NEVER = ("Corrupt", "Part file deleted", "not found.")


class EndCheckFaultRuns:
    """The runs, mixed into a test case of each layout."""

    single = False
    # The event after which the end check reads the finished file, and that file.
    arm = "unlink:/end.bin/1.3.part"
    finished = "/end.bin/1.1.part"

    def run_fault(self, ops, name, ms, args=()):
        d = self.private_dir()
        seed(d, self.single)
        env = tracer_env([d], arm=self.arm, fail=fault(ops, name, ms, self.finished))
        t = start_client(self, d, env=env, args=(["cps x"] if self.single else []) + list(args))
        what = "%s %s for %d ms" % (ops, name, ms)
        self.assertTrue(wait_finished(t, os.path.join(d, "incoming", NAME), DATA, WAIT + ms / 1000),
                        what + ": " + t.output[-3000:])
        temp = os.path.join(d, "temp")
        end = time.monotonic() + WAIT
        while time.monotonic() < end and os.listdir(temp):
            t.drain(0.2)
        t.drain(1)
        self.assertEqual(os.listdir(temp), [], what)
        self.assertEqual(incoming_names(d), [NAME], what)
        lines = re.findall(r"Can't check %s: ([^.\n]*)\. It is checked again in \d+ s\.\n" % NAME, t.output)
        self.assertTrue(lines, what + ": " + t.output)
        self.assertEqual(set(lines), {os.strerror(getattr(errno, name))}, what)
        for line in NEVER:
            self.assertNotIn(line, t.output, what)
        self.assertEqual(t.quit(), 0)
        return len(lines)

    def test_short_faults(self):
        for ops, name in (("open", "EMFILE"), ("read", "EIO")):
            self.assertEqual(self.run_fault(ops, name, 300), 1)

    def test_a_fault_that_stays(self):
        # Tried again after 5 s (still failing), then after 10 s more.
        self.assertGreaterEqual(self.run_fault("open,read", "EMFILE", LONG_FAULT_MS), 2)
