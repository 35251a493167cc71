"""The remote-controller settings set at the console survive a restart in "pref.met".

"pref.met" is read with a small reader of its own (little-endian; the own
record's client ID, port and hash, then two records; a record is a u32 tag count
and the tags; a tag is a type byte, a u16-prefixed name and the value of its kind).
"""

import os
import struct
import unittest

from tarnwick_harness import HASHING_LINES, WELCOME, TarnwickTestCase, free_port

INT, STRING = 3, 2
PORT_WILL_CHANGE = "Port will change when you restart."
PASSWORD = "pelmora-secret"
LOADING_LINES = HASHING_LINES + ("Upload Queue not loaded",)


def read_options(data):
    """The option tags of a "pref.met" as {name: (kind, value)}."""
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise ValueError("short file")
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    def u16():
        return struct.unpack("<H", take(2))[0]

    def u32():
        return struct.unpack("<I", take(4))[0]

    def text():
        return take(u16()).decode("latin-1")

    def record():
        tags = {}
        for _ in range(u32()):
            kind = take(1)[0]
            name = text()
            if kind == 1:
                value = take(16)
            elif kind == STRING:
                value = text()
            elif kind in (INT, 4):
                value = u32()
            elif kind == 5:
                value = take(1)[0]
            elif kind == 7:
                value = take(u32())
            elif kind == 8:
                value = take(8)
            else:
                raise ValueError("unexpected tag kind %d" % kind)
            tags[name] = (kind, value)
        return tags

    take(4 + 2 + 16)
    record()
    options = record()
    if pos != len(data):
        raise ValueError("bytes after the options")
    return options


class AdminSettingsTest(TarnwickTestCase):
    def start_client(self, workdir):
        return self.start_console(workdir)

    def command(self, t, line):
        """What the client printed for the line, without the lines of loading the
        transfer side's files, which come at any time after start."""
        return t.command(line, drop=LOADING_LINES)

    def options(self, workdir):
        with open(os.path.join(workdir, "pref.met"), "rb") as f:
            return read_options(f.read())

    def check_no_password(self, t, workdir):
        # The terminal echoes what was typed; the client itself never shows it.
        shown = "\n".join(line for line in t.output.split("\n") if not line.startswith("> pass "))
        self.assertNotIn(PASSWORD, shown)
        log = os.path.join(workdir, "log.txt")
        if os.path.exists(log):
            with open(log, "rb") as f:
                self.assertNotIn(PASSWORD.encode(), f.read())

    def test_first_run_stores_the_defaults(self):
        d = self.private_dir()
        t = self.start_client(d)
        self.assertEqual(self.command(t, "aport"), "4663\n")
        self.assertEqual(t.quit(), 0)
        options = self.options(d)
        self.assertEqual(options["adminDoorPort"], (INT, 4663))
        self.assertEqual(options["adminName"], (STRING, ""))
        self.assertEqual(options["adminPass"], (STRING, ""))

    def test_settings_set_at_the_console_survive_a_restart(self):
        d = self.private_dir()
        t = self.start_client(d)
        self.assertEqual(self.command(t, "aport 5000"), PORT_WILL_CHANGE + "\n")
        self.assertEqual(self.command(t, "pass vok " + PASSWORD), "")
        self.assertEqual(self.command(t, "aport"), "5000\n")
        self.assertEqual(t.quit(), 0)
        self.check_no_password(t, d)
        options = self.options(d)
        self.assertEqual(options["adminDoorPort"], (INT, 5000))
        self.assertEqual(options["adminName"], (STRING, "vok"))
        self.assertEqual(options["adminPass"], (STRING, PASSWORD))

        # Second run: the port is read back; a one-word "pass" clears the login.
        t = self.start_client(d)
        self.assertEqual(self.command(t, "aport"), "5000\n")
        self.assertEqual(self.command(t, "pass vok"), "")
        self.assertEqual(t.quit(), 0)
        self.check_no_password(t, d)
        options = self.options(d)
        self.assertEqual(options["adminDoorPort"], (INT, 5000))
        self.assertEqual(options["adminName"], (STRING, ""))
        self.assertEqual(options["adminPass"], (STRING, ""))

        # Third run: still as the second left it.
        t = self.start_client(d)
        self.assertEqual(self.command(t, "aport"), "5000\n")
        self.assertEqual(t.quit(), 0)
        self.assertEqual(self.options(d)["adminName"], (STRING, ""))

    def test_bad_input_changes_nothing(self):
        d = self.private_dir()
        t = self.start_client(d)
        self.assertEqual(self.command(t, "pass vok " + PASSWORD), "")
        cases = [
            ("aport 70000", "The port must be a number from 1 to 65535.\n"),
            ("aport -1", "The port must be a number from 1 to 65535.\n"),
            ("aport abc", "4663\n"),
            ("pass vok " + "x" * 129, "Name and password may have at most 128 characters each.\n"),
        ]
        for line, shown in cases:
            with self.subTest(line=line[:20]):
                self.assertEqual(self.command(t, line), shown)
        self.assertEqual(t.quit(), 0)
        self.check_no_password(t, d)
        options = self.options(d)
        self.assertEqual(options["adminDoorPort"], (INT, 4663))
        self.assertEqual(options["adminName"], (STRING, "vok"))
        self.assertEqual(options["adminPass"], (STRING, PASSWORD))

    def test_commands_given_on_the_command_line_are_kept(self):
        d = self.private_dir()
        t = self.start(args=["port %d" % free_port(), "aport 6001", "pass boss " + PASSWORD], workdir=d)
        t.expect(PORT_WILL_CHANGE)
        t.expect(WELCOME)
        self.assertEqual(t.quit(), 0)
        self.check_no_password(t, d)
        options = self.options(d)
        self.assertEqual(options["adminDoorPort"], (INT, 6001))
        self.assertEqual(options["adminName"], (STRING, "boss"))


if __name__ == "__main__":
    unittest.main()
