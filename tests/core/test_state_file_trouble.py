"""Smaller troubles with the working directory's files and with typed ports,
against the real binary, one table each:
- something other than a regular file (a FIFO) where a state file belongs: the
  client starts anyway (it never waits on it) and says so in one line;
- a damaged state file whose 99 kept-aside names are all taken stays byte for
  byte as it was after the client ends, and both the start and the save say so;
- an empty download record is kept aside with one line;
- a server.met whose count is larger than its records keeps the whole records;
- a read-only working directory is reported with its real cause;
- a port with anything after its digits, and an address no server can have,
  are refused in "n" and in server links alike."""

import os
import shutil
import socket
import stat
import struct
import subprocess
import unittest

from tarnwick_harness import HASHING_LINES, TarnwickTestCase, free_port

DONE = "Done loading shared files."


def server_record(ip, port, name):
    data = name.encode()
    tag = bytes([2]) + struct.pack("<H", 1) + b"\x01" + struct.pack("<H", len(data)) + data
    return socket.inet_aton(ip) + struct.pack("<H", port) + struct.pack("<I", 1) + tag


def listed(records, count=None):
    return b"\x0e" + struct.pack("<I", len(records) if count is None else count) + b"".join(records)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class StateFileTrouble(TarnwickTestCase):
    def test_a_fifo_in_place_of_a_state_file_is_refused_in_one_line(self):
        for name in ("pref.met", "server.met", "known.met", "friend.met", "share.dat", "uploadq.dat", "filters.txt"):
            with self.subTest(file=name):
                workdir = self.private_dir()
                path = os.path.join(workdir, name)
                # The harness writes no pref.met where one is (a FIFO counts).
                os.mkfifo(path)
                t = self.start(args=["port %d" % free_port()], workdir=workdir)
                t.expect("> ", timeout=60)
                line = "ERROR: %s is not a regular file; it is not read\n" % path
                t.expect(line, timeout=60)
                t.expect(DONE, timeout=60)
                self.assertEqual(t.output.count(line), 1)
                self.assertEqual(t.quit(), 0)
                t.close()

    def test_a_damaged_file_with_every_kept_aside_name_taken_stays_as_it_was(self):
        workdir = self.private_dir()
        path = os.path.join(workdir, "server.met")
        damaged = listed([server_record("10.0.0.1", 4661, "one")], count=2) + b"\x02"
        write(path, damaged)
        for i in range(1, 100):
            write(path + (".damaged" if i == 1 else ".damaged%d" % i), b"older %d" % i)
        t = self.start_console(workdir=workdir)
        t.expect("ERROR: %s can't be read whole and couldn't be kept aside: 99 kept-aside copies exist; it is "
                 "kept as it is and not saved over\n" % path, timeout=30)
        t.wait_for("vm", "(1) ")
        # The file is not saved over at the stop: that save failed.
        self.assertEqual(t.quit(), 1)
        self.assertIn("ERROR: couldn't save %s: it can't be read whole and, with no kept-aside name for it, is kept "
                      "as it is\n" % path, t.output)
        self.assertEqual(read(path), damaged)
        for i in (1, 50, 99):
            self.assertEqual(read(path + (".damaged" if i == 1 else ".damaged%d" % i)), b"older %d" % i)

    def test_an_empty_download_record_is_told(self):
        workdir = self.private_dir()
        os.mkdir(os.path.join(workdir, "temp"))
        record = os.path.join(workdir, "temp", "1.part.met")
        write(record, b"")
        write(os.path.join(workdir, "temp", "1.part"), b"data")
        t = self.start_console(workdir=workdir)
        line = ("ERROR: %s can't be read whole; kept aside as %s.damaged; empty download record; its data is left "
                "in the temp directory\n" % (record, record))
        t.expect(line, timeout=30)
        self.assertEqual(t.quit(), 0)
        self.assertEqual(t.output.count(line), 1)
        self.assertEqual(read(record + ".damaged"), b"")
        self.assertEqual(read(os.path.join(workdir, "temp", "1.part")), b"data")

    def test_a_server_met_count_beyond_its_records_keeps_the_whole_records(self):
        workdir = self.private_dir()
        records = [server_record("10.0.0.%d" % i, 4661, "whole%d" % i) for i in range(1, 4)]
        path = os.path.join(workdir, "server.met")
        write(path, listed(records, count=1000000))
        t = self.start_console(workdir=workdir)
        t.expect("kept aside as %s.damaged" % path, timeout=30)
        shown = t.wait_for("vm", "(3) ")
        for i in range(1, 4):
            self.assertIn("whole%d" % i, shown)
        self.assertEqual(t.quit(), 0)
        self.assertEqual(struct.unpack_from("<I", read(path), 1)[0], 3)

    def test_a_read_only_working_directory_gives_its_real_cause(self):
        workdir = self.private_dir()
        t = self.start_console(workdir=workdir)
        self.assertEqual(t.quit(), 0)
        os.unlink(os.path.join(workdir, "tarnwick.lock"))
        if os.geteuid() == 0:
            if shutil.which("chattr") is None:
                self.skipTest("root writes into read-only directories; chattr is missing")
            made = subprocess.run(["chattr", "+i", workdir], capture_output=True)
            if made.returncode != 0:
                self.skipTest("chattr +i not permitted here: %s" % made.stderr.decode().strip())
            self.addCleanup(subprocess.run, ["chattr", "-i", workdir])
            cause = "Operation not permitted"
        else:
            os.chmod(workdir, 0o500)
            self.addCleanup(os.chmod, workdir, 0o700)
            cause = "Permission denied"
        t = self.start_console(workdir=workdir)
        t.expect("Warning: the working directory %s can't be locked (%s: %s); another Tarnwick started here would "
                 "not be stopped.\n" % (workdir, os.path.join(workdir, "tarnwick.lock"), cause))
        self.assertNotIn("No such file or directory", t.output)
        # Nothing could be saved at the stop.
        self.assertEqual(t.quit(), 1)


class PortsAndServerAddresses(TarnwickTestCase):
    def test_ports_with_text_and_addresses_no_server_has_are_refused(self):
        t = self.start_console()
        refused = [
            ("n 10.1.2.3 4661abc", "Invalid arguments"),
            ("n 10.1.2.3 +4661", "Invalid arguments"),
            ("n 10.1.2.3 0", "Invalid arguments"),
            ("n 10.1.2.3 65536", "Invalid arguments"),
            ("dllink trwk://|server|10.1.2.3|4661x|", "This is not a valid trwk-link."),
            ("dllink trwk://|server|10.1.2.3|+4661|", "This is not a valid trwk-link."),
            ("dllink trwk://|server|255.255.255.255|4661|", "This is not a valid trwk-link."),
            ("dllink trwk://|server|224.0.0.1|4661|", "This is not a valid trwk-link."),
            ("dllink trwk://|server|0.1.2.3|4661|", "This is not a valid trwk-link."),
        ]
        for command, answer in refused:
            with self.subTest(command=command):
                self.assertIn(answer, t.command(command, drop=HASHING_LINES))
                self.assertEqual(t.command("vm", drop=HASHING_LINES), "None.\n")
        # Control: the same forms with a plain port and a host's address are taken.
        t.command("n 10.1.2.3 4661", drop=HASHING_LINES)
        t.command("dllink trwk://|server|10.1.2.4|4662|", drop=HASHING_LINES)
        shown = t.wait_for("vm", "(2) ")
        self.assertIn("\t10.1.2.3 : 4661\n", shown)
        self.assertIn("\t10.1.2.4 : 4662\n", shown)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
