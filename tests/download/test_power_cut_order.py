"""A power cut at any moment of a download leaves either the whole file in
the incoming directory or the download's record with every byte it claims
on disk: checked on what the client really does, recorded by the file-system
tracer (tools/fstrace) through a whole download from a peer (serving_peer.py)
and replayed against the model of power_cut.py at every step. In both layouts,
and with the incoming directory on another file system (a tmpfs of this
test's own), where the finished file is copied."""

import os
import re
import unittest

from end_trace import DATA, HASHES, NAME, WAIT, incoming_on_own_disk, start_client, tracer_env, wait_finished
from power_cut import DownloadEnd, check, read_trace
from serving_peer import ServingPeer
from tarnwick_harness import TarnwickTestCase, free_port


class PowerCutOrderTest(TarnwickTestCase):
    def run_download(self, single, other_disk=False):
        d = self.private_dir()
        incoming = os.path.join(d, "incoming")
        if other_disk:
            incoming_on_own_disk(self, d)
        trace = os.path.join(self.private_dir(), "trace")
        port = free_port()
        t = start_client(self, d, env=tracer_env([d], log=trace, copy_records=True),
                         args=["port %d" % port] + (["cps x"] if single else []))
        t.expect("> ")
        t.line("dllink trwk://|file|%s|%d|%s|" % (NAME, len(DATA), HASHES.file.hex().upper()))
        t.expect("Downloading: " + NAME)
        peer = ServingPeer(port, 60, HASHES.file, NAME.encode(), lambda a, b: DATA[a:b], part_hashes=HASHES.parts)
        self.addCleanup(peer.close)
        peer.start()
        self.assertTrue(wait_finished(t, os.path.join(incoming, NAME), DATA, WAIT), t.output[-3000:])
        peer.close()
        self.assertEqual(t.quit(), 0)
        self.assertIsNone(peer.error)

        events = read_trace(trace)
        temp = os.path.join(d, "temp")
        number = None
        if single:
            made = [e[8] for e in events if e[1] == "open" and e[4] == "1" and re.fullmatch(r".*/temp/\d+\.part", e[8])]
            self.assertTrue(made, "no data file made")
            number = int(os.path.basename(made[0]).split(".")[0])
        problems, cuts = check(trace, [d], DownloadEnd(NAME, len(DATA), temp, incoming, number))
        self.assertEqual(problems, [])
        # The record saw the whole road: records saved, then the move.
        renames = [e for e in events if e[1] == "rename"]
        self.assertTrue(any(e[4].endswith(".part.met") for e in renames))
        self.assertTrue(any(e[4] == os.path.join(incoming, NAME) for e in renames))
        self.assertGreater(cuts, 100)
        return events

    def test_directory_of_parts(self):
        events = self.run_download(single=False)
        # The join deleted the part files only after the joined file was synced.
        unlinks = [e for e in events if e[1] == "unlink" and e[3].endswith("/1.2.part")]
        self.assertEqual(len(unlinks), 1)

    def test_one_data_file(self):
        self.run_download(single=True)

    def test_incoming_on_another_file_system(self):
        events = self.run_download(single=False, other_disk=True)
        # The copy went to a temporary name and took the final name only whole.
        moving = [e for e in events if e[1] == "rename" and e[3].endswith(".moving")]
        self.assertEqual(len(moving), 1, [e for e in events if e[1] == "rename"])


if __name__ == "__main__":
    unittest.main()
