"""The settings file "pref.met": written at the end of every run, read at the start.

The file is checked with a reader of its own below, written from the byte forms
(little-endian; a record is a u32 tag count and the tags; a tag is a type byte,
a u16-prefixed name and the value of its kind).
"""

import os
import random
import struct
import unittest

from tarnwick_harness import ENTER, WELCOME, TarnwickTestCase

from pref_met import (FLOAT, INT, NAME, PORT, STRING, VERSION, Reader, Writer,  # noqa: F401
                      make_pref_met, parse_pref_met)

CORE_DEFAULTS = {
    "userMaxUpF": (FLOAT, 0.0),
    "userMaxDownF": (FLOAT, 0.0),
    "lineDown": (FLOAT, 0.0),
    "maxUpSpeed": (FLOAT, 5.0),
    "maxDownSpeed": (FLOAT, 5.0),
    "maxCon": (INT, 45),
    "screenLines": (INT, 24),
    "partstyle": (INT, 0),
    "pType": (INT, 0),
}

META_ERROR = "ERROR: Meta::fromDisk()"


SAMPLE_HASH = bytes(range(0x30, 0x40))
SAMPLE_USER = [(NAME, STRING, "bob"), (PORT, INT, 4662), (VERSION, INT, 60)]
SAMPLE_OPTIONS = [
    ("zzzFirst", STRING, "kept"),
    ("userMaxUpF", FLOAT, 2.0),
    ("userMaxDownF", FLOAT, 0.0),
    ("lineDown", FLOAT, 50.0),
    ("maxUpSpeed", FLOAT, 0.0),
    ("maxDownSpeed", FLOAT, 7.5),
    ("maxCon", INT, 0),
    ("screenLines", INT, 0),
    ("partstyle", INT, 1),
    ("pType", INT, 0),
    ("zzzLast", INT, 77),
]


def without_door_lines(output):
    """The output without the two lines of a door that could not listen: these
    runs keep the default door port, which another client may hold right now."""
    lines = output.split("\n")
    kept = []
    skip = 0
    for line in lines:
        if skip:
            skip -= 1
            continue
        if line.startswith("ERROR: can't listen on port"):
            skip = 2  # "Port is probably in use." and the "Change port" hint
            continue
        kept.append(line)
    return "\n".join(kept)


class PrefMetTest(TarnwickTestCase):
    def run_once(self, workdir):
        """Starts the client in workdir, waits for the prompt and quits it."""
        t = self.start(workdir=workdir, fresh=True)
        t.expect(WELCOME + "\n" + ENTER + "\n")
        self.assertEqual(t.quit(), 0)
        return t

    def read_prefs(self, workdir):
        self.assertFalse(os.path.exists(os.path.join(workdir, "pref.met.bak")))
        with open(os.path.join(workdir, "pref.met"), "rb") as f:
            return parse_pref_met(f.read())

    def check_fresh_identity(self, prefs, old_hash=None):
        client_id, port, user_hash, user, options = prefs
        self.assertEqual((client_id, port), (0, 0))   # a low ID is not kept
        self.assertEqual(len(user_hash), 16)
        self.assertNotEqual(user_hash, bytes(16))
        if old_hash is not None:
            self.assertNotEqual(user_hash, old_hash)
        tags = {name: (kind, value) for name, kind, value in user}
        self.assertEqual(len(tags), len(user))
        kind, name = tags[NAME]
        self.assertEqual(kind, STRING)
        self.assertRegex(name, r"^[a-y]{5}$")
        self.assertEqual(tags[VERSION], (INT, 10501))
        self.assertNotIn("pr", tags)
        self.assertNotIn(PORT, tags)

    def check_core_keys(self, options, expected):
        found = {name: (kind, value) for name, kind, value in options}
        self.assertEqual(len(found), len(options), "a key is stored twice")
        for key, value in expected.items():
            self.assertIn(key, found)
            self.assertEqual(found[key], value, key)

    def test_first_run_writes_a_fresh_identity_and_the_defaults(self):
        d = self.private_dir()
        t = self.run_once(d)
        self.assertNotIn("ERROR", without_door_lines(t.output))
        prefs = self.read_prefs(d)
        self.check_fresh_identity(prefs)
        self.check_core_keys(prefs[4], CORE_DEFAULTS)

    def test_second_run_keeps_the_identity_and_the_settings(self):
        d = self.private_dir()
        self.run_once(d)
        first = self.read_prefs(d)
        self.run_once(d)
        second = self.read_prefs(d)
        self.assertEqual(second[2], first[2])       # user hash
        self.assertEqual(second[3], first[3])       # Name and Version
        self.assertEqual(second[4], first[4])       # every option, in order

    def test_stored_settings_are_applied_and_written_back(self):
        cases = [
            # (client ID, port) stored -> written back
            ((0x0100007F, 4662), (0x0100007F, 4662)),    # 127.0.0.1 is a high ID
            ((0x00ABCDEF, 4662), (0, 0)),                # a low ID
        ]
        for stored, written in cases:
            with self.subTest(stored=stored):
                d = self.private_dir()
                with open(os.path.join(d, "pref.met"), "wb") as f:
                    f.write(make_pref_met(stored[0], stored[1], SAMPLE_HASH, SAMPLE_USER, SAMPLE_OPTIONS))
                t = self.run_once(d)
                self.assertNotIn("ERROR", without_door_lines(t.output))
                client_id, port, user_hash, user, options = self.read_prefs(d)
                self.assertEqual((client_id, port), written)
                self.assertEqual(user_hash, SAMPLE_HASH)
                # The Port tag is dropped; Version becomes the client's own.
                self.assertEqual(user, [(NAME, STRING, "bob"), (VERSION, INT, 10501)])
                expected = dict(CORE_DEFAULTS)
                expected.update({
                    "zzzFirst": (STRING, "kept"),
                    "userMaxUpF": (FLOAT, 2.0),
                    "userMaxDownF": (FLOAT, 6.0),    # an upload limit of 2 allows 3 x 2
                    "lineDown": (FLOAT, 50.0),
                    "maxDownSpeed": (FLOAT, 7.5),
                    "partstyle": (INT, 1),
                    "zzzLast": (INT, 77),
                })
                self.check_core_keys(options, expected)
                names = [name for name, _, _ in options]
                self.assertEqual(names[:len(SAMPLE_OPTIONS)], [name for name, _, _ in SAMPLE_OPTIONS])

    def test_damaged_file_is_kept_aside_and_what_reads_whole_is_used(self):
        good = make_pref_met(0x0100007F, 4662, SAMPLE_HASH, SAMPLE_USER, SAMPLE_OPTIONS)
        user_end = len(make_pref_met(0, 0, SAMPLE_HASH, SAMPLE_USER, [])) - 4
        bad_type = bytearray(good)
        bad_type[user_end + 4] = 0x63      # the first option tag has no known kind
        rng = random.Random(5)
        cases = [
            # (what, bytes, the own record reads whole)
            ("truncated in the options", good[:len(good) - 5], True),
            ("truncated in the own record", good[:30], False),
            ("garbled tag kind", bytes(bad_type), True),
            ("zeroed", bytes(len(good)), False),
            ("random bytes", bytes(rng.randrange(256) for _ in range(300)), False),
            ("empty", b"", False),
        ]
        for what, data, identity in cases:
            with self.subTest(what=what):
                d = self.private_dir()
                path = os.path.join(d, "pref.met")
                with open(path, "wb") as f:
                    f.write(data)
                t = self.run_once(d)
                out = t.output
                # One line names the file and where it was kept; the reader's
                # own lines, which name no file, are not shown.
                line = "ERROR: %s can't be read whole; kept aside as %s.damaged\n" % (path, path)
                self.assertIn(line, out)
                self.assertLess(out.index(line), out.index(WELCOME))
                self.assertNotIn(META_ERROR, out)
                with open(path + ".damaged", "rb") as f:
                    self.assertEqual(f.read(), data)
                prefs = self.read_prefs(d)
                names = [name for name, _, _ in prefs[4]]
                self.assertNotIn("zzzLast", names)    # the damaged tag is not kept
                if identity:
                    self.assertEqual(prefs[2], SAMPLE_HASH)
                    self.assertIn((NAME, STRING, "bob"), prefs[3])
                else:
                    self.check_fresh_identity(prefs, SAMPLE_HASH)
                    self.check_core_keys(prefs[4], CORE_DEFAULTS)
                    self.assertNotIn("zzzFirst", names)   # nothing half-read survives


if __name__ == "__main__":
    unittest.main()
