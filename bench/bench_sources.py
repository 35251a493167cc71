#!/usr/bin/env python3
"""Benchmark of the downloader's CPU cost with many sources at once (figures,
not a test).

One client downloads one file from --sources Python peers at once (the serving
peer of the download tests, which connects to the client, offers the file and
sends every range asked for in 10,240-byte blocks, or --block bytes). The peers
run in --processes processes, so that Python, one thread at a time in each, can
feed the client. Beside it, in the same run, two real clients: one shares the
same file, the other downloads it (its uploads grow to 262,144-byte blocks).
For each, the downloader's CPU seconds per GB are counted from the start of the
download to the finished file in incoming, whose bytes are then compared with
the original. Every half second the benchmark counts the peers that sent since
the last look. The many sources and the two clients take turns, each round with
a fresh downloader (the first of each round changing from round to round),
--repeat rounds (default 3); the minimum, median and maximum are printed with
the load average.

The file is random bytes throughout, plus a shorter last part; its part hashes
are computed with openssl's MD4 (the independent Python MD4 where openssl has
none, slow for large files).

  python3 bench/bench_sources.py --bin build-release/tarnwick [--repeat 3]

The end prints how many sources sent data: the client asks a source for one
part at a time, so the file has more parts than there are sources.
"""

import argparse
import filecmp
import multiprocessing
import os
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "download"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "common"))

import bench_transfer  # noqa: E402
import serving_peer  # noqa: E402
import tarnwick_harness  # noqa: E402
from bench_transfer import MB, Bench, alternating, drop_client, load_text, process_cpu_seconds, pump, spread  # noqa: E402
from index_server import SharingIndexServer  # noqa: E402
from md4ref import md4  # noqa: E402
from serving_peer import PART, ServingPeer  # noqa: E402

HASHSET_REQUEST, HASHSET_ANSWER = 0x51, 0x52
TAIL = 1000000  # bytes of the last, shorter part
GB = 1000 * MB


class HashsetPeer(ServingPeer):
    """The serving peer, also answering the request for the part hashes."""

    def __init__(self, *args, part_hashes=(), rate=0, counts=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.part_hashes = list(part_hashes)
        self.counts = counts    # blocks sent, one shared slot per peer
        self.gap = serving_peer.BLOCK / rate if rate > 0 else 0
        self.next_at = 0

    def send_block(self):
        if self.gap:
            now = time.monotonic()
            if self.next_at > now:
                time.sleep(self.next_at - now)
            self.next_at = max(now, self.next_at) + self.gap
        super().send_block()
        self.counts[self.n - 1] += 1

    def answer(self, payload):
        if payload[0] == HASHSET_REQUEST and payload[1:17] == self.file_hash:
            self.send(HASHSET_ANSWER, self.file_hash + struct.pack("<H", len(self.part_hashes))
                      + b"".join(self.part_hashes))
            return
        super().answer(payload)


def md4_of(data):
    """MD4 by openssl (fast); the independent Python one where openssl has none."""
    try:
        out = subprocess.run(["openssl", "md4", "-provider", "legacy", "-provider", "default", "-binary"],
                             input=data, capture_output=True, check=True).stdout
        if len(out) == 16:
            return out
    except (OSError, subprocess.CalledProcessError):
        pass
    return md4(data)


def make_file(path, parts, seed):
    """parts parts of random bytes and a TAIL-byte end; (part hashes, file hash)."""
    rng = bench_transfer.random.Random(seed)
    hashes = []
    with open(path, "wb") as f:
        for size in [PART] * parts + [TAIL]:
            block = rng.randbytes(size)
            f.write(block)
            hashes.append(md4_of(block))
    return hashes, md4(b"".join(hashes))


class SendingWatch:
    """Counts, every half second, how many peers sent a block since the last
    look, and how busy the processes that run the peers were meanwhile."""

    EVERY = 0.5

    def __init__(self, counts, hosts):
        self.shared = counts
        self.hosts = hosts
        self.counts = list(counts)
        self.at = time.monotonic()
        self.cpu = self.hosts_cpu()
        self.sending = []   # peers that sent, per look while data flowed
        self.busy = []      # the hosts' CPU seconds per second, likewise

    def hosts_cpu(self):
        total = 0.0
        for host in self.hosts:
            try:
                total += process_cpu_seconds(host.pid)
            except OSError:
                pass
        return total

    def look(self):
        now = time.monotonic()
        if now - self.at < self.EVERY:
            return
        counts = list(self.shared)
        sending = sum(1 for a, b in zip(self.counts, counts) if b > a)
        cpu = self.hosts_cpu()
        if sending:
            self.sending.append(sending)
            self.busy.append((cpu - self.cpu) / (now - self.at))
        self.counts, self.at, self.cpu = counts, now, cpu

    def summary(self):
        if not self.sending:
            return "no peer sent"
        ordered = sorted(self.sending)
        return ("peers sending per half second: median %d, least %d, most %d; their %d processes used %.2f CPUs"
                % (ordered[len(ordered) // 2], ordered[0], ordered[-1], len(self.hosts),
                   sum(self.busy) / len(self.busy)))


def wait_finished(bench, t, name, size, cap, watch=None):
    """Waits until the finished file is in incoming; the seconds."""
    start = time.monotonic()
    done = t.path("incoming", name)
    while time.monotonic() - start < cap:
        if os.path.exists(done) and os.path.getsize(done) == size:
            return time.monotonic() - start
        pump(bench, 0.05)
        if watch:
            watch.look()
    raise RuntimeError("%s not finished after %.0f s (%.1f of %.1f MB in)"
                       % (name, cap, bench_transfer.received_bytes(t, name, size) / MB, size / MB))


def host_peers(numbers, port, original, name, file_hash, part_hashes, rate, counts, stop, block):
    """Runs the peers numbered in one process of their own (Python runs one
    thread at a time per process: one process could not feed the client)."""
    serving_peer.BLOCK = block  # this process's peers only
    with open(original, "rb") as read_file:
        peers = []
        for n in numbers:
            peer = HashsetPeer(port, n, file_hash, name.encode(),
                               lambda a, e: os.pread(read_file.fileno(), e - a, a), part_hashes=part_hashes, rate=rate,
                               counts=counts, source="127.0.%d.%d" % (1 + n // 250, 1 + n % 250))
            peer.start()
            peers.append(peer)
        stop.wait()
        for peer in peers:
            peer.stop.set()
        for peer in peers:
            peer.close()


def bench_sources(bench, original, name, size, file_hash, part_hashes, count, rate, processes, block):
    port = tarnwick_harness.free_port()
    b = bench.client(args=["port %d" % port])
    # Room for every source (the door admits a few more than this).
    bench.command(b, "mcon %d" % (count + 10))
    cpu = b.cpu_seconds()
    m = b.mark()
    b.line("dllink trwk://|file|%s|%d|%s|" % (name, size, file_hash.hex().upper()))
    b.expect("Downloading: " + name, start=m, timeout=60)
    context = multiprocessing.get_context("fork")
    counts = context.Array("q", count, lock=False)
    stop = context.Event()
    hosts = []
    try:
        for k in range(processes):
            numbers = range(1 + k, count + 1, processes)
            host = context.Process(target=host_peers, daemon=True,
                                   args=(numbers, port, original, name, file_hash, part_hashes, rate, counts, stop, block))
            host.start()
            hosts.append(host)
        watch = SendingWatch(counts, hosts)
        try:
            seconds = wait_finished(bench, b, name, size, bench.cap, watch)
        except RuntimeError as e:
            raise RuntimeError("%d sources: %s; %s" % (count, e, watch.summary())) from None
        cpu = b.cpu_seconds() - cpu
    finally:
        stop.set()
        for host in hosts:
            host.join(20)
            if host.is_alive():
                host.kill()
    if not filecmp.cmp(original, b.path("incoming", name), shallow=False):
        raise RuntimeError("the finished file differs from the original")
    drop_client(bench, b)
    serving = sum(1 for blocks in counts if blocks > 0)
    return {"seconds": seconds, "cpu": cpu, "serving": serving, "sending": watch.summary()}


def two_round(bench, server, share, name, size):
    """A fresh client downloads the file from the sharing client."""
    b = bench.client()
    cpu = b.cpu_seconds()
    bench.start_download(b, server, os.path.splitext(name)[0])
    try:
        seconds = wait_finished(bench, b, name, size, bench.cap)
    except RuntimeError as e:
        raise RuntimeError("two clients: %s" % e) from None
    cpu = b.cpu_seconds() - cpu
    if not filecmp.cmp(os.path.join(share, name), b.path("incoming", name), shallow=False):
        raise RuntimeError("the finished file differs from the original")
    drop_client(bench, b)
    return {"seconds": seconds, "cpu": cpu}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.environ.get("TARNWICK_BIN", "tarnwick"), help="the tarnwick binary")
    parser.add_argument("--cap", type=float, default=600, help="longest transfer in seconds (default 600)")
    # A source sends within one part at a time: the file has more parts than
    # there are sources, so that every source can send at once.
    parser.add_argument("--parts", type=int, default=105, help="full parts of the file (default 105: 1 GB)")
    parser.add_argument("--sources", type=int, default=100, help="Python sources at once (default 100)")
    parser.add_argument("--processes", type=int, default=3,
                        help="processes that run the Python sources, each a share of them (default 3)")
    parser.add_argument("--block", type=int, default=serving_peer.BLOCK,
                        help="bytes a Python source sends per data message (default %d; a client of ours sends"
                             " up to 262,144)" % serving_peer.BLOCK)
    parser.add_argument("--source-rate", type=float, default=0,
                        help="MB/s each source sends at most (default 0: as fast as it can)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds, the many sources and the two clients in turn (default 3)")
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    binary = os.path.abspath(args.bin) if os.path.sep in args.bin else args.bin
    tarnwick_harness.BIN = binary
    bench = Bench(binary, args.cap)
    server = SharingIndexServer()
    try:
        name = "benchsources.bin"
        share = os.path.join(bench.root, "share")
        os.mkdir(share)
        original = os.path.join(share, name)
        part_hashes, file_hash = make_file(original, args.parts, 7)
        size = os.path.getsize(original)
        print("one %.1f MB file of random bytes; %d Python sources at once beside two clients, in turn; %s"
              % (size / MB, args.sources, load_text()), flush=True)
        bench.sharer(server, share, [name])
        results = alternating(args.repeat, {
            "sources": lambda: bench_sources(bench, original, name, size, file_hash, part_hashes, args.sources,
                                             args.source_rate * MB, max(1, args.processes), args.block),
            "two": lambda: two_round(bench, server, share, name, size)})
    finally:
        server.close()
        bench.close()
    gb = size / GB
    many, two = results["sources"], results["two"]
    print("downloader CPU seconds per GB to the finished, byte-compared file in incoming (%d rounds):" % args.repeat)
    print("  %d Python sources at once, %d-byte blocks: %s" % (args.sources, args.block,
                                                            spread([r["cpu"] / gb for r in many])))
    print("    MB/s: %s; sources that sent data: %s" % (spread([size / MB / r["seconds"] for r in many], "%.1f"),
                                                       spread([r["serving"] for r in many], "%d")))
    print("    last round: " + many[-1]["sending"])
    print("  two clients:              %s" % spread([r["cpu"] / gb for r in two]))
    print("    MB/s: %s" % spread([size / MB / r["seconds"] for r in two], "%.1f"))
    print("  ratio of the medians: %.2f" % (statistics.median(r["cpu"] for r in many)
                                            / statistics.median(r["cpu"] for r in two)))
    print("  %s" % load_text())


if __name__ == "__main__":
    main()
