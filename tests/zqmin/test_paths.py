"""Paths are taken as they are: a working directory whose name holds ':' or '\\'
keeps its "pref.met" (the same identity and settings after a restart, no new one
made in silence), and a shared file named with ':' is hashed and listed. Saves
leave no temporary copy, and those a crash left are removed at start."""

import os
import time
import unittest

import pref_met
from tarnwick_harness import ENTER, HASHING_LINES, WELCOME, TarnwickTestCase

SHARED_NAME = "Linux: guide.txt"


def user_tags(prefs):
    return {tag[0]: tag[2] for tag in prefs[3]}


class OddPathsTest(TarnwickTestCase):
    def read_prefs(self, work):
        with open(os.path.join(work, "pref.met"), "rb") as f:
            return pref_met.parse_pref_met(f.read())

    def test_pref_met_round_trips_in_odd_working_directories(self):
        for dirname in ("box:dir", "back\\slash", "c:\\x:y"):
            with self.subTest(dirname=dirname):
                work = os.path.join(self.private_dir(), dirname)
                os.makedirs(work)
                share = os.path.join(work, "shared")
                os.makedirs(share)
                with open(os.path.join(share, SHARED_NAME), "wb") as f:
                    f.write(b"how to install\n" * 100)

                t = self.start(workdir=work)
                before = self.read_prefs(work)
                t.expect(WELCOME + "\n" + ENTER + "\n")
                t.expect("> ")
                t.command("name renamed")
                t.command("a %s" % share)
                listed = t.wait_for("vf", SHARED_NAME, drop=HASHING_LINES)
                self.assertIn("(1) %s\t1500\t" % SHARED_NAME, listed)
                self.assertEqual(t.quit(), 0)

                after = self.read_prefs(work)
                # The identity read at start is the one written at the end.
                self.assertEqual(after[2], before[2])
                self.assertEqual(user_tags(after)[pref_met.NAME], "renamed")
                self.assertTrue(os.path.exists(os.path.join(work, "known.met")))
                self.assertTrue(os.path.exists(os.path.join(work, "share.dat")))
                leftovers = [n for n in os.listdir(work) if ".tmp-" in n or n.endswith(".bak")]
                self.assertEqual(leftovers, [])

                # The second start reads what the first saved.
                t = self.start(workdir=work)
                t.expect("> ")
                shown = t.command("vo", drop=HASHING_LINES)
                self.assertIn("Name:\t\t\trenamed", shown)
                self.assertEqual(t.quit(), 0)
                self.assertEqual(self.read_prefs(work)[2], before[2])

    def test_stale_temporary_copies_are_removed_at_start(self):
        work = self.private_dir()
        # No process can have the id pid_max (ids wrap below it); an ended
        # process's id could be taken again by a test running beside this one.
        with open("/proc/sys/kernel/pid_max") as f:
            gone = int(f.read())
        stale = ["%s.tmp-%d" % (name, gone) for name in ("pref.met", "known.met", "friend.met")]
        kept = ["pref.met.bak", "pref.met.tmp-1", "notes.tmp-%d" % gone]
        for name in stale + kept:
            with open(os.path.join(work, name), "wb") as f:
                f.write(b"x")
        t = self.start(workdir=work)
        t.expect("> ")
        # The first run over the shared directories ends with a save of
        # "known.met" through a temporary copy of the client's own: listed once
        # no such copy is left.
        t.expect("Done loading shared files.")
        own = ".tmp-%d" % t.proc.pid
        deadline = time.monotonic() + 60
        while True:
            left = sorted(n for n in os.listdir(work) if ".tmp-" in n or n.endswith(".bak"))
            if not any(n.endswith(own) for n in left) or time.monotonic() > deadline:
                break
            t.drain(0.1)
        self.assertEqual(left, sorted(kept))
        self.assertEqual(t.quit(), 0)
        # The save at the end wrote "pref.met" and left the user's backup alone.
        self.read_prefs(work)
        self.assertEqual(t.read_file("pref.met.bak"), b"x")


if __name__ == "__main__":
    unittest.main()
