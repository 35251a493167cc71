#!/usr/bin/env python3
"""Figures of a download beside bad sources (figures, not tests), with the peers
of tests/download/test_bad_sources.py and a file of SOURCE_FILE_SIZE bytes
(default 20,000,000; its hashes take a while in pure Python):

  honest    one honest source: the time to the byte-identical file;
  mixed     an honest and a garbage source, both announcing the file again
            every half second: the time, the garbage bytes sent, the lines
            "Corruption found" and the ranges put back;
  flip      one source that flips one byte once: the time and the ranges put
            back (the bytes fetched again).

A case that has not finished after --cap seconds is reported as such.
Use a Release build:
  python3 bench/bench_bad_sources.py --bin build-rel/tarnwick [cases...]
"""

import argparse
import os
import random
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "download"), os.path.join(HERE, "..", "tests", "harness")]
os.environ.setdefault("SOURCE_FILE_SIZE", "20000000")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--cap", type=float, default=180)
    parser.add_argument("cases", nargs="*", default=["honest", "mixed", "flip"])
    args = parser.parse_args()
    os.environ["TARNWICK_BIN"] = os.path.abspath(args.bin)

    import unittest
    import test_bad_sources as bad
    from serving_peer import ServingPeer, wait_for_file

    noise = random.Random(5).randbytes(bad.SIZE)
    kinds = {"honest": [(7, None)], "mixed": [(7, None), (8, "garbage")], "flip": [(9, "flip")]}

    class Figures(bad.BadSourcesTest):
        def runTest(self):
            for case in args.cases:
                name = case + ".bin"
                t = self.start_download(name)
                started = time.monotonic()
                peers = []
                for n, kind in kinds[case]:
                    read = (lambda a, b: noise[a:b]) if kind == "garbage" else (lambda a, b: bad.DATA[a:b])
                    options = {"announce_every": 0.5} if case == "mixed" else {}
                    if kind == "flip":
                        options["spoil_at"] = 5 * bad.CRUMB + 777
                    p = ServingPeer(t.peer_port, n, bad.FILE_HASH, name.encode(), read, hash_set=bad.HASH_SET, **options)
                    self.addCleanup(p.close)
                    p.start()
                    peers.append((kind or "honest", p))
                done = wait_for_file(t.path("incoming", name), bad.DATA, args.cap, t)
                took = time.monotonic() - started
                back = [tuple(map(int, r)) for r in re.findall(r"Corruption found in \S+ at (\d+)-(\d+)", t.output)]
                print("%-6s %s in %.1f s; sent %s; %d corruption lines, %d bytes put back; %d drops" % (
                    case, "done" if done else "NOT done", took,
                    ", ".join("%s %d" % (k, p.sent_bytes) for k, p in peers), len(back),
                    sum(b - a for a, b in back), len(re.findall(r"dropped from", t.output))), flush=True)
                t.quit()

    result = unittest.TextTestRunner(verbosity=0).run(Figures())
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
