"""The console command set at the real prompt: the help text, each command's
answer to bad input, file and server links, and the option commands whose
values survive a restart in "pref.met"."""

import os
import sys
import time
import unittest

from tarnwick_harness import HASHING_LINES, TarnwickTestCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "remote"))
from test_admin_settings import read_options  # noqa: E402

HELP = [
    "Commands: (optional arguments)",
    "add new server: n servername",
    "\tExample: n 192.168.0.10 4661",
    "b # : remove server",
    "\tExample: b 2",
    "connect: c (#) [# is the number displayed in the server view]",
    "\tExample: c",
    "\tExample: c 2",
    "search: s searchstring (-searchtype[Audio, Video, Image, Pro, Doc, Col ])",
    "\tExample: s fat day -Audio",
    "view results: vr",
    "extend search: xs",
    "space: show space available and the amount of space needed by downloads",
    "download: d # ",
    "\tExample: d 5",
    "view downloads: vd",
    "change download: m # [option] [# is the number displayed in the download view]",
    "\toptions: c -cancel the download",
    "\toptions: p -pause the download",
    "\toptions: r -resume the download",
    "\toptions: l -change download priority to low",
    "\toptions: n -change download priority to normal",
    "\toptions: h -change download priority to high",
    "\toptions: v -view the details of the download",
    "g\t\t: get server stats",
    "name [desired name]\t: change your user name",
    "temp [dirname]\t: sets the temp directory.",
    "in [dirname]\t: sets the incoming directory.",
    "lang [string table name]\t: changes the string table used.",
    "dumax # #\t: sets the maximum download and upload bandwidth.(in KB/sec)",
    "line #\t: Sets the maximum possible download speed of your line.(in KB/sec)",
    "auto (-)\t: sets auto connect on or off(-).",
    "save (-)\t: sets 'save corrupted complete downloads' on or off(-).",
    "asr (-)\t: sets 'automatically remove dead servers' on or off(-).",
    "mcon #\t: sets max. number of connections from peers allowed to your machine.",
    "dllink\t: starts a download from an trwk-link - usage:",
    "dllink trwk://|file|<filename>|<size in bytes>|<hash>|",
    "glist [url]\t: updates the server list from a URL",
    "pass (name password)\t: sets the name and password to allow a remote controller",
    "\t\t\t of this client. If name ans password are left blank then the username",
    "\t\t\t and password are cleared and no remote control is allowed.",
    "\tExample: pass vok pelmora",
    "verbose (-)\t: sets debugging messages on or off(-).",
    "port #\t: sets the port that you listen for other clients on. Takes effect upon restart.",
    "aport #\t: sets the port that you listen for controllers on. Takes effect upon restart.",
    "vo\tview options",
    "vu\tView Uploads",
    "vq\tView Upload Queue",
    "vm\tview servers",
    "vf\tview shared files",
    "vs\tview shared directories",
    "vp\tview connections to other clients",
    "a dirname\t:add shared directory.",
    "\tExample: a usr/movies",
    "a+ dirname\t:add shared directory include subdirectories",
    "\tExample: a+ c:\\program files",
    "unshared directory: u # ",
    "\tExample: u 7",
    "disconnect: x",
    "quit: q",
]

HASH = "0123456789abcdef0123456789abcdef"
NOT_VALID = "This is not a valid trwk-link.\n"
UNKNOWN = "Unrecognized command. type ? for help\n\n"


class ConsoleCommandsTest(TarnwickTestCase):
    def start_client(self, workdir=None):
        return self.start_console(workdir)

    def command(self, t, line):
        return t.command(line, drop=HASHING_LINES)

    def options(self, workdir):
        with open(os.path.join(workdir, "pref.met"), "rb") as f:
            return read_options(f.read())

    def test_help_lists_every_line_in_order(self):
        t = self.start_client()
        self.assertEqual(self.command(t, "lines 100"), "set.\n")
        self.assertEqual(self.command(t, "?"), "\n".join(HELP) + "\n")
        # With the default page length the help is paged; 'q' ends the listing.
        self.assertEqual(self.command(t, "lines 24"), "set.\n")
        m = t.mark()
        t.line("?")
        t.expect("press space bar for next page, 'q' to quit", start=m)
        t.send("q")
        t.expect("\n> ", start=m)
        self.assertNotIn("quit: q", t.output[m:])
        self.assertEqual(t.quit(), 0)

    def test_every_word_is_known(self):
        # The words whose effect reaches the network or the help test are left out.
        words = ["vr", "vm", "vd", "vu", "vs", "vf", "vp", "vq", "vpart", "u", "b", "d", "m", "xs", "pass",
                 "dumax", "auto", "recon", "name", "verbose", "port", "aport", "temp", "in", "line", "vo", "g",
                 "x", "space", "lang", "save", "asr", "mcon", "lines", "dllink", "sc", "cps", "master", "spass",
                 "gfr", "afr", "rfr", "s"]
        t = self.start_client()
        for word in words:
            with self.subTest(word=word):
                self.assertNotIn("Unrecognized command", self.command(t, word))
        for word in ["?x", "vv", "D", "master-", "a++"]:
            with self.subTest(word=word):
                self.assertEqual(self.command(t, word), UNKNOWN)
        # The command word ends at a comma or a double quote too.
        self.assertEqual(self.command(t, 'mcon,"7"'), "Done.\n")
        self.assertEqual(self.command(t, "mcon"), "7\n")
        self.assertEqual(t.quit(), 0)

    def test_bad_input(self):
        t = self.start_client()
        cases = [
            ("zz", UNKNOWN),
            ("Vr", UNKNOWN),
            ("vr", "None.\n"),
            ("d", "Invalid Result number\n\n"),
            ("d 0", "Invalid Result number\n\n"),
            ("d 5", "Invalid Result number\n\n"),
            ("d x", "Invalid Result number\n\n"),
            ("m 0 c", "Invalid Download number\n"),
            ("m 1", ""),
            ("m 7 c", ""),
            ("u", "Invalid Directory number.\n"),
            ("u 0", "Invalid Directory number.\n"),
            ("a", "Invalid arguments.\n"),
            ("mcon 12x", ""),
            ("lines 3y", ""),
            ("lang", "Invalid arguments.\n"),
            ("dumax 5", "d/u: 0.00/0.00\n"),
            ("cps", ""),
        ]
        for line, shown in cases:
            with self.subTest(line=line):
                self.assertEqual(self.command(t, line), shown)
        missing = os.path.join(t.dir, "no-such-dir")
        self.assertEqual(self.command(t, "a no-such-dir"), "directory not valid: %s\n" % missing)
        self.assertEqual(self.command(t, "a+ no-such-dir"), "directory not valid: %s\n" % missing)
        self.assertEqual(t.quit(), 0)

    def test_settings_that_cannot_work_change_nothing(self):
        # A word that is no number, or no connection or line at all, changes
        # nothing and is answered as a missing argument is; a directory that
        # can't be made or written is named with the cause and the old one stays.
        d = self.private_dir()
        t = self.start_client(d)
        temp, incoming = os.path.join(d, "temp2"), os.path.join(d, "in", "coming")
        cases = [
            ("mcon 30", "Done.\n"),
            ("mcon -3", "30\n"),
            ("mcon 0", "30\n"),
            ("mcon abc", ""),
            ("lines 30", "set.\n"),
            ("lines 0", "30\n"),
            ("lines -2", "30\n"),
            ("dumax 12.5 20", "Done.\n"),
            ("dumax -5 abc", "d/u: 12.50/20.00\n"),
            ("dumax 5 abc", "d/u: 12.50/20.00\n"),
            ("dumax abc 5", "d/u: 12.50/20.00\n"),
            ("dumax -1 5", "d/u: 12.50/20.00\n"),
            ("dumax 7k 5", "d/u: 12.50/20.00\n"),
            ("line 7.5", "Done.\n"),
            ("line -1", "7.50\n"),
            ("line abc", "7.50\n"),
            ("line nan", "7.50\n"),
            ("temp /proc/nowhere", "Can't write to /proc/nowhere: No such file or directory.\n"),
            ("in /proc/nowhere", "Can't write to /proc/nowhere: No such file or directory.\n"),
            ("in %s" % os.path.join(d, "pref.met"),
             "Can't write to %s: Not a directory.\n" % os.path.join(d, "pref.met")),
            ("temp", os.path.join(d, "temp") + "\n"),
            ("in", os.path.join(d, "incoming") + "\n"),
            ("temp " + temp, "Temp directory is now: %s\n" % temp),
            ("in " + incoming, "Incoming directory is now: %s\n" % incoming),
            ("in", incoming + "\n"),
        ]
        for line, shown in cases:
            with self.subTest(line=line):
                self.assertEqual(self.command(t, line), shown)
        self.assertTrue(os.path.isdir(temp) and os.path.isdir(incoming))
        # Nothing is left behind by the check that the directory can be written.
        self.assertEqual(os.listdir(incoming), [])
        shown = self.command(t, "vo")
        self.assertIn("MaxConnections:\t\t30\n", shown)
        self.assertEqual(t.quit(), 0)
        options = self.options(d)
        self.assertEqual(options["maxCon"][1], 30)
        self.assertEqual(options["screenLines"][1], 30)

    def test_links(self):
        t = self.start_client()
        cases = [
            ("dllink", NOT_VALID),
            ("dllink trwk://", NOT_VALID),
            ("dllink trwk://|file|a.mp3|100|", NOT_VALID),
            ("dllink trwk://|audio|a.mp3|100|%s|" % HASH, NOT_VALID),
            ("dllink trwk://|file|a.mp3|0|%s|" % HASH, "Invalid trwk-link with 0 size.\n"),
            ("dllink trwk://|file|a.mp3|many|%s|" % HASH, "Invalid trwk-link with 0 size.\n"),
            ("dllink trwk://|file|a.mp3|4294967296|%s|" % HASH, NOT_VALID),
            ("dllink trwk://|file|a.mp3|100|%s|" % HASH[:31], "Invalid hash in trwk-link.\n"),
            ("dllink trwk://|server|127.0.0.1|0|", NOT_VALID),
            ("dllink trwk://|server|localhost|4661|", NOT_VALID),
            ("dllink trwk://|server|127.0.0.1|4661|", ""),
        ]
        for line, shown in cases:
            with self.subTest(line=line):
                self.assertEqual(self.command(t, line), shown)
        # Only the good server link was added.
        servers = self.command(t, "vm")
        self.assertEqual(servers.count("\t127.0.0.1 : "), 1, servers)
        self.assertIn("\t127.0.0.1 : 4661\n", servers)
        self.assertEqual(t.quit(), 0)

    def test_file_link_starts_a_download_under_its_decoded_name(self):
        t = self.start_client()
        m = t.mark()
        t.line("dllink trwk://|file|My+Song%%21.mp3|4096|%s|" % HASH)
        t.expect("Downloading: My Song!.mp3\n", start=m)
        t.expect("\n> ", start=m)
        listing = self.command(t, "vd")
        self.assertTrue(listing.startswith("File Name\tStatus\tSize\tTransfered\tSpeed\tAvailable\tPriority\n"
                                           "(1) My Song!.mp3:\n\t\t"), listing)
        self.assertRegex(listing, r"\t\t[^\t]+\t4k\t0k\t0\.00\t0%\t(Normal|Highest)\n")
        self.assertTrue(listing.endswith("\nTotal: 0.00 (5.00)\n"), listing)
        # The same file twice is refused by the pool; one download stays.
        self.command(t, "dllink trwk://|file|other.mp3|4096|%s|" % HASH)
        self.assertNotIn("(2) ", self.command(t, "vd"))

        self.assertEqual(self.command(t, "m 1 x"), "")
        self.assertEqual(self.command(t, "m 2 c"), "")
        self.assertEqual(self.command(t, "m 0 c"), "Invalid Download number\n")
        self.assertEqual(self.command(t, "m 1 p"), "")
        self.assertIn("\t\tPaused\t4k\t", self.command(t, "vd"))
        self.assertEqual(self.command(t, "m 1 l"), "")
        self.assertIn("\tLow\n", self.command(t, "vd"))
        self.assertEqual(self.command(t, "m 1 r"), "")
        self.assertNotIn("Paused", self.command(t, "vd"))
        self.assertEqual(self.command(t, "m 1 c"), "")
        end = time.monotonic() + 10
        while "(1) " in self.command(t, "vd") and time.monotonic() < end:
            t.drain(0.2)
        self.assertNotIn("(1) ", self.command(t, "vd"))
        self.assertEqual(t.quit(), 0)

    def test_a_long_file_name_keeps_its_extension(self):
        """A name longer than a record holds (128 bytes) loses the end of its
        stem, not its extension: the download and its temp directory keep it."""
        t = self.start_client()
        m = t.mark()
        t.line("dllink trwk://|file|%s.bin|4096|%s|" % ("L" * 150, HASH))
        kept = "L" * 124 + ".bin"
        t.expect("Downloading: %s\n" % kept, start=m)
        t.expect("\n> ", start=m)
        self.assertIn("(1) %s:\n" % kept, self.command(t, "vd"))
        self.assertIn(kept, os.listdir(t.path("temp")))
        self.assertEqual(t.quit(), 0)

    def test_options_survive_a_restart(self):
        d = self.private_dir()
        t = self.start_client(d)
        cases = [
            ("name Tester Joe", "ok.\n"),
            ("mcon 33", "Done.\n"),
            ("dumax 20 3", "Done.\n"),
            ("line 7.5", "Done.\n"),
            ("lines 40", "set.\n"),
            ("cps x", ""),
            ("verbose", "Verbose mode on.\n"),
            ("verbose -x", "Verbose mode off.\n"),
            ("save -", "do not save corrupted\n"),
        ]
        for line, shown in cases:
            with self.subTest(line=line):
                self.assertEqual(self.command(t, line), shown)
        self.assertEqual(t.quit(), 0)
        options = self.options(d)
        self.assertEqual(options["maxCon"][1], 33)
        self.assertEqual(options["screenLines"][1], 40)
        self.assertEqual(options["partstyle"][1], 1)

        t = self.start_client(d)
        shown = self.command(t, "vo")
        expected = [
            "Name:\t\t\tTester Joe",
            "Max Download Speed:\t9.00",
            "Max Upload Speed:\t3.00",
            "Line Speed Down:\t7.50",
            "Door Port:\t\t%d" % t.peer_port,
            "Verbose:\t\t0",
            "SaveCorrupted:\t\t0",
            "MaxConnections:\t\t33",
            "ScreenLines:\t\t40",
        ]
        for line in expected:
            self.assertIn(line + "\n", shown)
        self.assertEqual(self.command(t, "name"), "Tester Joe\n")
        self.assertEqual(self.command(t, "mcon"), "33\n")
        self.assertEqual(self.command(t, "cps"), "")
        self.assertEqual(t.quit(), 0)
        options = self.options(d)
        self.assertEqual(options["partstyle"][1], 0)


if __name__ == "__main__":
    unittest.main()
