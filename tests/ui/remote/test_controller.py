"""The real client driven by an independent remote controller (controller_peer.py)
over the controller door, and by an independent index server for the server
requests: login and its refusals, every kind of request, the events and the
status streams, and malformed requests from the controller."""

import os
import re
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server"))

import controller_peer as cp  # noqa: E402
from controller_peer import Controller, Reader, address, string  # noqa: E402
from index_server import IndexServer, file_list, server_record  # noqa: E402
from tarnwick_harness import ENTER, WELCOME, TarnwickTestCase, free_port  # noqa: E402

NAME, PASSWORD = "boss", "wren-secret"
INVALID = "Invalid name and pass"
ANOTHER = "Another Control attempt"
BUILD_DATE = 198670
CLIENT_ID = 0x0A0B0C0D


def parse_options(body):
    r = Reader(body)
    o = {"version": r.u16(), "down": r.f32(), "up": r.f32(), "door": r.u16(), "maxcon": r.u16(),
         "name": r.text(), "temp": r.text(), "incoming": r.text(), "reserved": r.take(3),
         "pm": r.u8(), "savecor": r.u8(), "verify": r.u8(), "aport": r.u16(), "maxcon32": r.u32(),
         "date": r.u32(), "line": r.u32(), "pid": r.u32()}
    assert r.done(), body
    return o


def parse_download(body):
    r = Reader(body)
    file_hash, tags = r.file_record()
    priority = r.u8()
    path = r.text()
    ident = r.u32()
    assert r.done(), body
    return {"hash": file_hash, "tags": tags, "priority": priority, "path": path, "id": ident}


def parse_download_status(body):
    r = Reader(body)
    rows = [{"id": r.u32(), "status": r.u8(), "rate": r.f32(), "got": r.u32(), "avail": r.u8(), "sources": r.u8()}
            for _ in range(r.u16())]
    assert r.done(), body
    return rows


def parse_upload_status(body):
    r = Reader(body)
    rows = [(r.u32(), r.f32()) for _ in range(r.u16())]
    assert r.done(), body
    return rows


def parse_file_list(body):
    r = Reader(body)
    files = [r.file_record() for _ in range(r.u32())]
    return files, r


class ControllerTest(TarnwickTestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()

    def server(self):
        s = IndexServer()
        self.servers.append(s)
        return s

    def start_client(self, extra=(), login=(NAME, PASSWORD), workdir=None, prompt=True):
        """A client with the controller door on a free port; returns it and the port."""
        aport = free_port()
        args = ["port %d" % free_port(), "aport %d" % aport]
        if login:
            args.append("pass %s %s" % login)
        args += ["-"] + list(extra)
        t = self.start(args=args, workdir=workdir)
        if prompt:
            t.expect(WELCOME + "\n" + ENTER + "\n")
            t.expect("> ")
        return t, aport

    def controller(self, port):
        c = Controller(port)
        self.addCleanup(c.close)
        return c

    def logged_in(self, port, timeout=60):
        """A controller past its login. The client lets one in only once the one
        before it is detached, which a close on the way may not have done yet:
        a refused login is tried again until the time is up."""
        deadline = time.monotonic() + timeout
        while True:
            c = self.controller(port)
            c.login(NAME, PASSWORD)
            got = c.next_unless_closed(cp.E_OPTIONS, timeout=max(1.0, deadline - time.monotonic()))
            if got:
                return c, parse_options(got[1])
            self.assertLess(time.monotonic(), deadline, "every login was refused")

    # ------------------------------------------------------------------------
    def test_login_refusals_and_one_controller_at_a_time(self):
        t, port = self.start_client()

        # Not a login first: closed without a word.
        m = t.mark()
        c = self.controller(port)
        c.command("vo")
        self.assertTrue(c.wait_closed())
        self.assertEqual(c.collect(0.2), [])

        # Wrong logins, each closed with nothing sent; the console is told
        # "Invalid name and pass" once, not once for each of a quick run.
        wrong = [(NAME, "wren-secre"), (NAME, PASSWORD + "x"), ("bos", PASSWORD), ("", ""),
                 (NAME, PASSWORD + "\0"), (NAME + "\0", PASSWORD), (PASSWORD, NAME)]
        for name, password in wrong:
            with self.subTest(name=name, password=password):
                c = self.controller(port)
                c.login(name, password)
                self.assertTrue(c.wait_closed(), t.output)
                self.assertEqual(c.collect(0.1), [])
        t.expect(INVALID, start=m)
        t.drain(0.3)
        self.assertEqual(t.output[m:].count(INVALID), 1)

        # The right login: the options, then each upload slot.
        first, options = self.logged_in(port)
        self.assertEqual(options["version"], 10501)
        self.assertEqual(options["aport"], port)
        self.assertEqual(options["maxcon"], 45)
        self.assertEqual(options["maxcon32"], 45)
        self.assertEqual(options["date"], BUILD_DATE)
        self.assertEqual(options["pid"], t.proc.pid)
        self.assertEqual(options["reserved"], bytes(3))
        self.assertEqual((options["savecor"], options["down"], options["up"]), (1, 0.0, 0.0))
        self.assertTrue(options["temp"].endswith("temp"), options)
        self.assertTrue(options["incoming"].endswith("incoming"), options)
        slots = [Reader(first.next(cp.E_UPLOAD_SLOT)[1]) for _ in range(2)]
        ids = [r.u32() for r in slots]
        self.assertEqual(len(set(ids)), 2)
        for r in slots:
            self.assertEqual(r.text(), "")
            r.take(16 + 4 + 2)
            r.tags()
            self.assertEqual(r.take(16), bytes(16))
            self.assertTrue(r.done())

        # A second controller is refused at login while the first is attached.
        m = t.mark()
        second = self.controller(port)
        second.login(NAME, PASSWORD)
        self.assertTrue(second.wait_closed())
        t.expect(ANOTHER, start=m)
        # The refusal was printed, so the attached controller saw it too.
        self.assertIn(ANOTHER, first.printed_until(ANOTHER))

        # Once the first leaves, another may attach.
        first.close()
        third, _ = self.logged_in(port)
        third.command("aport")
        self.assertEqual(third.printed_until(str(port))[-1], str(port))
        self.assertEqual(t.quit(), 0)

    def test_no_login_set_lets_no_controller_in(self):
        t, port = self.start_client(login=None)
        c = self.controller(port)
        c.login("", "")
        self.assertTrue(c.wait_closed())
        t.expect(INVALID)
        self.assertEqual(t.quit(), 0)

    def test_output_goes_to_both_and_verbose_lines_stay_on_the_console(self):
        t, port = self.start_client()
        c, _ = self.logged_in(port)
        # A line typed at the console: shown there and sent as a printed line.
        shown = t.command("aport")
        self.assertEqual(shown, "%d\n" % port)
        self.assertEqual(c.printed_until(str(port))[-1], str(port))
        # A controller's command line: runs like a typed one, output on both.
        m = t.mark()
        c.command("vo")
        lines = c.printed_until("ScreenLines")
        self.assertIn("AdminPort:\t\t%d" % port, lines)
        t.expect("ScreenLines", start=m)
        # Verbose lines (here the one for an unknown request) reach the console only.
        t.command("verbose")
        m = t.mark()
        c.send(150, b"abc")
        t.expect("Unknown msg from TCPConnection: 150", start=m)
        c.command("aport")
        got = c.printed_until(str(port))
        self.assertFalse(any("Unknown msg" in line for line in got), got)
        self.assertEqual(t.quit(), 0)

    def test_quit_ends_a_run_without_prompt(self):
        t, port = self.start_client(extra=["!"], prompt=False)
        c, _ = self.logged_in(port)
        c.send(cp.QUIT)
        self.assertEqual(t.wait_exit(30), 0)
        t.expect(WELCOME)
        self.assertTrue(c.wait_closed())

    def test_leaving_with_streams_on(self):
        t, port = self.start_client()
        for _ in range(2):
            c, _ = self.logged_in(port)
            c.send(cp.UPLOAD_STATUS_ON)
            c.send(cp.DOWNLOAD_STATUS_ON)
            self.assertEqual(len(parse_upload_status(c.next(cp.E_UPLOAD_STATUS, timeout=6)[1])), 2)
            self.assertEqual(parse_download_status(c.next(cp.E_DOWNLOAD_STATUS, timeout=6)[1]), [])
            # Gone while its streams run: the client goes on, and the next one
            # gets streams of its own.
            c.close()
        self.assertEqual(t.command("aport"), "%d\n" % port)
        self.assertEqual(t.quit(), 0)

    def test_malformed_requests_end_only_that_connection(self):
        t, port = self.start_client()
        cases = [
            ("command longer than its packet", cp.frame(cp.COMMAND, struct.pack("<H", 50) + b"short")),
            ("command string 0xFFFF", cp.frame(cp.COMMAND, struct.pack("<H", 0xFFFF) + b"x" * 10)),
            ("hash cut short", cp.frame(cp.DOWNLOAD_RESULT, bytes(5))),
            ("priority missing", cp.frame(cp.SET_DOWNLOAD_PRIORITY, bytes(16))),
            ("file priority missing", cp.frame(cp.SET_FILE_PRIORITY, bytes(16))),
            ("server address cut short", cp.frame(cp.CONNECT_SERVER, bytes(3))),
            ("preference missing", cp.frame(cp.SET_SERVER_PREF, bytes(6))),
            ("count cut short", cp.frame(cp.IGNORED_216, b"\x01")),
            ("length beyond any packet", struct.pack("<BIB", 0xE3, 0x7FFFFFFF, cp.COMMAND)),
            ("wrong marker", struct.pack("<BIB", 0xC5, 1, cp.GET_STATS)),
        ]
        for what, data in cases:
            with self.subTest(what):
                c, _ = self.logged_in(port)
                c.send_raw(data)
                self.assertTrue(c.wait_closed(), what)
        # A login cut short closes without "Invalid name and pass".
        m = t.mark()
        c = self.controller(port)
        c.send(cp.LOGIN, struct.pack("<H", 30) + b"boss")
        self.assertTrue(c.wait_closed())
        # A file record that does not read is dropped; the connection stays.
        c, _ = self.logged_in(port)
        c.send(cp.DOWNLOAD_FILE, b"\x01\x02\x03")
        c.send(cp.GET_STATS)
        c.next(cp.E_STATS)
        self.assertNotIn(INVALID, t.output[m:])
        self.assertEqual(t.quit(), 0)

    def test_requests_events_and_status_streams(self):
        work = self.private_dir()
        share = os.path.join(work, "shared")
        os.makedirs(share)
        with open(os.path.join(share, "notes.txt"), "wb") as f:
            f.write(b"tarnwick controller test\n" * 40)
        srv = self.server()
        t, port = self.start_client(workdir=work)
        c, _ = self.logged_in(port)

        # Sharing a directory: hashing is reported to the controller.
        c.command("a %s" % share)
        c.next(cp.E_HASH_STATUS, timeout=20)
        deadline = time.monotonic() + 20
        while True:
            c.send(cp.GET_SHARED_FILES)
            files, _ = parse_file_list(c.next(cp.E_SHARED_FILES)[1])
            if files or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        self.assertEqual(len(files), 1, files)
        shared_hash, tags = files[0]
        self.assertEqual(tags[b"\x01"], "notes.txt")
        self.assertEqual(tags[b"\x02"], 25 * 40)
        c.send(cp.GET_SHARED_DIRS)
        r = Reader(c.next(cp.E_SHARED_DIRS)[1])
        # The incoming directory is always shared.
        self.assertEqual([r.text() for _ in range(r.u16())], [os.path.join(work, "incoming"), share])
        # File priority: 0 to 2 are taken, 3 is not.
        for value, expected in ((2, 2), (3, 2), (0, 0)):
            c.send(cp.SET_FILE_PRIORITY, shared_hash + bytes([value]))
            c.send(cp.GET_SHARED_FILES)
            files, _ = parse_file_list(c.next(cp.E_SHARED_FILES)[1])
            self.assertEqual(files[0][1].get(b"\x13"), expected)

        # Figures and options on request.
        c.send(cp.GET_STATS)
        r = Reader(c.next(cp.E_STATS)[1])
        free_temp, free_in, zero, own_id, connections, waiting = r.f32(), r.f32(), r.u32(), r.u32(), r.u16(), r.u16()
        self.assertTrue(r.done())
        self.assertGreater(free_temp, 0)
        self.assertGreater(free_in, 0)
        self.assertEqual((zero, waiting), (0, 0))
        self.assertGreaterEqual(connections, 1)
        c.send(cp.GET_OPTIONS)
        self.assertEqual(parse_options(c.next(cp.E_OPTIONS)[1])["aport"], port)
        c.send(cp.IGNORED_216, struct.pack("<H", 7))
        c.send(212)
        c.send(214)

        # The server list: add, change, remove, list.
        here = address("127.0.0.1", srv.port)

        def listed():
            c.send(cp.GET_SERVER_LIST)
            r = Reader(c.next(cp.E_SERVER_LIST)[1])
            out = []
            for _ in range(r.u32()):
                r.take(16)
                ip, sport = r.take(4), r.u16()
                out.append((ip, sport, r.tags()))
            self.assertTrue(r.done())
            return out

        self.assertEqual(listed(), [])
        c.send(cp.ADD_SERVER, here)
        self.assertEqual([(ip, p) for ip, p, _ in listed()], [(b"\x7f\x00\x00\x01", srv.port)])
        c.send(cp.REMOVE_SERVER, here)
        self.assertEqual(listed(), [])
        c.send(cp.ADD_SERVER, here)
        for preference in (1, 2):
            c.send(cp.SET_SERVER_PREF, here + bytes([preference]))
        self.assertEqual(len(listed()), 1)

        # Connecting to an address that is not listed tries the best servers.
        c.send(cp.CONNECT_SERVER, address("127.0.0.9", 4661))
        self.assertTrue(srv.accepted.wait(10), t.output)
        srv.next_frame(0x01)
        srv.send(0x41, server_record("Wren Server"))
        srv.send(0x40, struct.pack("<I", CLIENT_ID))
        r = Reader(c.next(cp.E_SERVER_CONNECTED)[1])
        self.assertEqual(r.text(), "Wren Server")
        self.assertNotIn("Connected to:", t.output)

        # A search and its results; a result is downloaded by its hash.
        search = bytes([1]) + string("wren")
        c.send(cp.SEARCH, search)
        self.assertEqual(srv.next_frame(0x16)[1], search)
        h1, h2 = bytes(range(16)), bytes(range(16, 32))
        srv.send(0x33, file_list([("wren song.mp3", 4000000, h1), ("wren.ogg", 123, h2)]) + b"\x01")
        files, r = parse_file_list(c.next(cp.E_SEARCH_RESULTS)[1])
        self.assertEqual([f[0] for f in files], [h1, h2])
        self.assertEqual(r.u8(), 1)
        self.assertTrue(r.done())
        self.assertNotIn("Results returned", t.output)
        c.send(cp.MORE_RESULTS)
        srv.next_frame(0x21)
        c.send(cp.DOWNLOAD_RESULT, bytes(16))        # not among the results: nothing
        c.send(cp.DOWNLOAD_RESULT, h1)
        download = parse_download(c.next(cp.E_DOWNLOAD)[1])
        self.assertEqual(download["hash"], h1)
        self.assertEqual(download["tags"][b"\x01"], "wren song.mp3")
        self.assertEqual(download["priority"], 1)
        ident = download["id"]

        # Its part map: one run of nine crumbs nobody has.
        c.send(cp.GET_PART_MAP, h1)
        r = Reader(c.next(cp.E_PART_MAP)[1])
        self.assertEqual((r.u32(), r.u16()), (ident, 1))
        self.assertEqual((r.u32(), r.u32(), r.u16()), (0, 4000000, 0))
        self.assertTrue(r.done())
        c.send(cp.GET_PART_MAP, h2)               # not a download: no answer

        # Status streams.
        c.send(cp.DOWNLOAD_STATUS_ON)
        rows = parse_download_status(c.next(cp.E_DOWNLOAD_STATUS, timeout=6)[1])
        self.assertEqual([row["id"] for row in rows], [ident])
        running = rows[0]["status"]

        def status_other_than(before):
            """The first streamed status of the download that differs from before;
            a report sent ahead of the request shows the old one."""
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                now = parse_download_status(c.next(cp.E_DOWNLOAD_STATUS, timeout=30)[1])[0]["status"]
                if now != before:
                    return now
            self.fail("the status stayed %d" % before)

        c.send(cp.PAUSE_DOWNLOAD, h1)
        paused = status_other_than(running)
        c.send(cp.RESUME_DOWNLOAD, h1)
        status_other_than(paused)
        c.send(cp.UPLOAD_STATUS_ON)
        self.assertEqual(len(parse_upload_status(c.next(cp.E_UPLOAD_STATUS, timeout=6)[1])), 2)
        start = time.monotonic()
        c.next(cp.E_UPLOAD_STATUS, timeout=6)
        self.assertGreater(time.monotonic() - start, 2.5)
        # What a push sent before the request was handled is let go first.
        c.send(cp.DOWNLOAD_STATUS_OFF)
        c.collect(0.5)
        got = [op for op, _ in c.collect(4.0)]
        self.assertIn(cp.E_UPLOAD_STATUS, got)
        self.assertNotIn(cp.E_DOWNLOAD_STATUS, got)
        c.send(cp.UPLOAD_STATUS_OFF)
        c.collect(0.5)
        got = [op for op, _ in c.collect(4.0)]
        self.assertNotIn(cp.E_UPLOAD_STATUS, got)
        self.assertNotIn(cp.E_DOWNLOAD_STATUS, got)

        # A download from a file record.
        h3 = bytes(range(32, 48))
        c.send(cp.DOWNLOAD_FILE, cp.file_record("wren record.bin", 5000, h3))
        added = parse_download(c.next(cp.E_DOWNLOAD)[1])
        self.assertEqual(added["hash"], h3)
        self.assertNotEqual(added["id"], ident)

        # Priorities: 2 is taken, 4 changes nothing (the first download stays the
        # one highest download); the next login's welcome shows them.
        c.send(cp.SET_DOWNLOAD_PRIORITY, h3 + bytes([2]))
        c.send(cp.SET_DOWNLOAD_PRIORITY, h3 + bytes([4]))
        c.send(cp.GET_STATS)
        c.next(cp.E_STATS)
        c.close()
        c, _ = self.logged_in(port)
        welcome = [parse_download(c.next(cp.E_DOWNLOAD)[1]) for _ in range(2)]
        self.assertEqual(sorted((d["hash"], d["id"], d["priority"]) for d in welcome),
                         [(h1, ident, 3), (h3, added["id"], 2)])

        c.send(cp.CANCEL_DOWNLOAD, h1)
        self.assertEqual(c.next(cp.E_DOWNLOAD_REMOVED, timeout=10)[1], h1)

        # Leaving the server; a search without one is answered by a printed line.
        c.send(cp.DISCONNECT)
        self.assertTrue(srv.closed.wait(10))
        c.next(cp.E_SERVER_DISCONNECTED)
        c.send(cp.SEARCH_ALT, search)
        c.printed_until("Not connected to a server.")
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
