"""Files the client makes, against the real binary: "pref.met" and "server.met"
(which hold passwords) are readable and writable by their owner only, under a
umask that leaves other files readable by all; and links planted in the
working directory never lead a write outside it. A run with a symbolic link
at "tarnwick.lock" (dangling), at "server.met.tmp-<pid>" and
"tempServer.met.tmp-<pid>" and, once the client runs, at "log.txt", each
pointing outside the directory, leaves the outside files as they were (the
dangling one is never made) and says so in one line per link; a run beside it
without links shows the same steps write those files."""

import http.server
import os
import socket
import stat
import struct
import tempfile
import threading
import shutil
import unittest

from tarnwick_harness import HASHING_LINES, TarnwickTestCase

LINK_WORDS = "a symbolic link is there, which is not followed"
OUTSIDE = b"outside the working directory\n"


def server_met(entries):
    out = bytes([0x0E]) + struct.pack("<I", len(entries))
    for ip, port in entries:
        out += socket.inet_aton(ip) + struct.pack("<H", port) + struct.pack("<I", 0)
    return out


class Pages(http.server.BaseHTTPRequestHandler):
    body = server_met([("10.0.0.1", 4661), ("10.0.0.2", 4662)])

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class PlantedLinks(TarnwickTestCase):
    def setUp(self):
        self.old_umask = os.umask(0o022)
        self.addCleanup(os.umask, self.old_umask)
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        self.http.daemon_threads = True
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.addCleanup(self.http.server_close)
        self.addCleanup(self.http.shutdown)
        self.url = "http://127.0.0.1:%d/server.met" % self.http.server_address[1]
        self.outside = tempfile.mkdtemp(prefix="tarnwick-outside-")
        self.addCleanup(shutil.rmtree, self.outside, True)

    def glist(self, t):
        m = t.mark()
        t.line("glist " + self.url)
        return t.expect("list.\n", start=m, timeout=40) and t.output[m:]

    def test_password_files_are_owner_only(self):
        t = self.start_console()
        t.command("pass admin secret", drop=HASHING_LINES)
        t.command("n 10.0.0.9 4661", drop=HASHING_LINES)
        t.command("spass 1 serverpw", drop=HASHING_LINES)
        # The harness wrote pref.met with the umask: readable by all before.
        self.assertEqual(mode_of(t.path("pref.met")), 0o644)
        self.assertEqual(t.quit(), 0)
        self.assertEqual(mode_of(t.path("pref.met")), 0o600)
        self.assertEqual(mode_of(t.path("server.met")), 0o600)
        self.assertIn(b"serverpw", t.read_file("server.met"))
        # Control: files without a secret keep what the umask gives.
        self.assertEqual(mode_of(t.path("known.met")), 0o644)
        self.assertEqual(mode_of(t.path("share.dat")), 0o644)

    def test_links_in_the_directory_lead_no_write_outside(self):
        workdir = self.private_dir()
        lock_target = os.path.join(self.outside, "lock")
        os.symlink(lock_target, os.path.join(workdir, "tarnwick.lock"))
        t = self.start_console(workdir=workdir)
        pid = t.proc.pid
        targets = {}
        for name in ("server.met.tmp-%d" % pid, "tempServer.met.tmp-%d" % pid, "log.txt"):
            target = os.path.join(self.outside, name)
            with open(target, "wb") as f:
                f.write(OUTSIDE)
            if name == "log.txt":
                os.unlink(t.path(name))
            os.symlink(target, t.path(name))
            targets[name] = target

        shown = self.glist(t)
        self.assertIn("ERROR: couldn't save %s: %s: %s\n" % (t.path("tempServer.met"),
                                                             t.path("tempServer.met.tmp-%d" % pid), LINK_WORDS), shown)
        self.assertIn("Problem getting list.\n", shown)
        # The save of server.met fails at the stop: so does the stop.
        self.assertEqual(t.quit(), 1)

        lines = [
            "Warning: the working directory %s can't be locked (%s: %s); another Tarnwick started here would "
            "not be stopped.\n" % (workdir, t.path("tarnwick.lock"), LINK_WORDS),
            "ERROR: couldn't save %s: %s: %s\n" % (t.path("server.met"), t.path("server.met.tmp-%d" % pid),
                                                  LINK_WORDS),
            "ERROR: couldn't write the log %s: %s\n" % (t.path("log.txt"), LINK_WORDS),
        ]
        for line in lines:
            self.assertEqual(t.output.count(line), 1, line)
        for name, target in targets.items():
            with open(target, "rb") as f:
                self.assertEqual(f.read(), OUTSIDE, name)
            self.assertTrue(os.path.islink(t.path(name)), name)
        self.assertFalse(os.path.lexists(lock_target))

    def test_control_the_same_steps_write_those_files(self):
        t = self.start_console()
        self.assertIn("Got server list.\n", self.glist(t))
        t.wait_for("vm", "(2) ")
        self.assertEqual(t.quit(), 0)
        self.assertNotIn("ERROR", t.output)
        self.assertNotIn("Warning", t.output)
        self.assertTrue(stat.S_ISREG(os.lstat(t.path("tarnwick.lock")).st_mode))
        self.assertIn(b"End Tarnwick", t.read_file("log.txt"))
        self.assertIn(socket.inet_aton("10.0.0.2"), t.read_file("server.met"))
        self.assertEqual([n for n in os.listdir(t.dir) if ".tmp-" in n], [])


if __name__ == "__main__":
    unittest.main()
