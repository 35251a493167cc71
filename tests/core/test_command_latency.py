"""A typed command is answered while the hash thread shares a directory of many
small files: its notifications (one per file) queue behind the command, never in
front of it (the message queue's tests check the order), and the core thread
works a backlog off without pausing between messages. Sharing a large folder
("a") only asks whether it can be listed: the hash thread lists it, so the
console answers at once. The time of each answer is printed; the bound only
rules out a command stuck behind the whole backlog or a listing, with room for a
loaded machine (bench_transfer.py latency measures the figure)."""

import os
import time
import unittest

from tarnwick_harness import HASHING_LINES, TarnwickTestCase

DONE = "Done loading shared files."
FILES = 1100
LARGE_FOLDER = 50000
ANSWER_WITHIN = 10.0  # seconds


class CommandLatency(TarnwickTestCase):
    def timed(self, t, line):
        start = time.monotonic()
        shown = t.command(line, timeout=30, drop=HASHING_LINES)
        return time.monotonic() - start, shown

    def test_typed_commands_answer_while_many_files_are_shared(self):
        t = self.start_console()
        share = t.path("many")
        os.mkdir(share)
        for i in range(FILES):
            with open(os.path.join(share, "small %04d.txt" % i), "wb") as f:
                f.write(b"file %d\n" % i * (i % 7 + 1))
        # Idle first: what a command costs without a backlog.
        idle, _ = self.timed(t, "vo")
        m = t.mark()
        t.line("a %s" % share)
        times = []
        for _ in range(6):
            t.drain(0.5)
            took, shown = self.timed(t, "vo")
            self.assertIn("\t", shown)
            times.append(took)
        print("idle %.3f s; while sharing: %s" % (idle, " ".join("%.3f" % x for x in times)))
        self.assertLess(max(times), ANSWER_WITHIN, times)
        t.expect(DONE, start=m, timeout=240)
        self.assertEqual(t.quit(), 0)

    def test_console_answers_while_a_large_folder_is_listed(self):
        t = self.start_console()
        share = t.path("large")
        os.mkdir(share)
        for i in range(LARGE_FOLDER):
            fd = os.open(os.path.join(share, "f%05d" % i), os.O_WRONLY | os.O_CREAT, 0o644)
            os.write(fd, b"%d" % i)
            os.close(fd)
        m = t.mark()
        took, _ = self.timed(t, "a %s" % share)
        times = [took]
        answered_before_done = 0
        while DONE not in t.output[m:] and len(times) < 200:
            took, shown = self.timed(t, "vo")
            self.assertIn("\t", shown)
            times.append(took)
            if DONE not in t.output[m:]:
                answered_before_done += 1
            t.drain(0.3)
        print("a and vo while a folder of %d files is listed and shared: %s"
              % (LARGE_FOLDER, " ".join("%.3f" % x for x in times)))
        self.assertLess(max(times), ANSWER_WITHIN, times)
        self.assertGreater(answered_before_done, 0)
        t.expect(DONE, start=m, timeout=600)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
