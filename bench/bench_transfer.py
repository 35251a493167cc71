#!/usr/bin/env python3
"""Benchmarks of the real client on loopback (figures, not tests).

Each benchmark prints the client's figure beside a reference measured in the
same run:

  two       two clients, one file (500 MB): MB/s of the download beside curl
            fetching the same file from a small threaded sendfile HTTP server
            (this script's own, so no web server is needed), and the CPU
            seconds both clients used;
  many      one client serving 20 downloading clients: aggregate MB/s, beside
            20 curls at once from the same HTTP server;
  limits    upload and download limits of 50, 200 and 1000 KB/s (1 KB = 1,000
            bytes, as the client counts): achieved/asked;
  restart   10,000 known files: seconds from the start of the client to "Done
            loading shared files.", beside the time the first hashing took and
            the time this script needs to stat and read every file;
  latency   seconds until "vo" is answered while 1,000 files are being shared
            and while a 1 GB file is hashed (with a rescan asked meanwhile),
            beside "vo" on an idle client;
  all       every one of them.

Use a Release build:
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
  cmake --build build-release -j --target tarnwick
  python3 bench/bench_transfer.py --bin build-release/tarnwick all

A transfer that would take longer than --cap seconds is cut there and its rate
is taken from the bytes that arrived (an old, slow build finishes in time).
Everything runs in private temporary directories on 127.0.0.1; with
TARNWICK_BENCH_KEEP=1 in the environment they are kept (each client's log.txt
shows its uploads).
"""

import argparse
import http.server
import os
import random
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "server"))

import tarnwick_harness  # noqa: E402
from index_server import SharingIndexServer  # noqa: E402
from tarnwick_harness import HASHING_LINES, WELCOME, ENTER, Tarnwick, free_port  # noqa: E402

DONE = "Done loading shared files."
MB = 1000 * 1000


# --- reference: a threaded HTTP server that answers with sendfile -------------

class SendfileHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path = os.path.join(self.server.root, os.path.basename(self.path))
        try:
            f = open(path, "rb")
        except OSError:
            self.send_error(404)
            return
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            self.wfile.flush()
            offset = 0
            while offset < size:
                sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, size - offset)
                if sent <= 0:
                    break
                offset += sent

    def log_message(self, *args):
        pass


class SendfileServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, root):
        super().__init__(("127.0.0.1", 0), SendfileHandler)
        self.root = root
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()


def curl_seconds(urls, out_dir):
    """Runs one curl per URL at once (each writing a file in out_dir); the wall time."""
    start = time.monotonic()
    procs = [subprocess.Popen(["curl", "-s", "-f", "-o", os.path.join(out_dir, "curl%d" % i), url])
             for i, url in enumerate(urls)]
    for p in procs:
        if p.wait() != 0:
            raise RuntimeError("curl failed")
    seconds = time.monotonic() - start
    for i in range(len(urls)):
        os.remove(os.path.join(out_dir, "curl%d" % i))
    return seconds


# --- clients ------------------------------------------------------------------

def write_random(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * 1024 * 1024)
            f.write(rng.randbytes(n))
            left -= n


class Bench:
    def __init__(self, binary, cap):
        self.binary = binary
        self.cap = cap
        self.clients = []
        self.root = tempfile.mkdtemp(prefix="tarnwick-bench-")

    def close(self):
        for t in self.clients:
            t.close()
        if os.environ.get("TARNWICK_BENCH_KEEP"):
            print("  kept: %s" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def client(self, workdir=None, args=()):
        workdir = workdir or tempfile.mkdtemp(dir=self.root)
        port = free_port()
        t = Tarnwick(args=["port %d" % port] + list(args), workdir=workdir, binary=self.binary)
        self.clients.append(t)
        t.expect(WELCOME + "\n" + ENTER + "\n", timeout=60)
        t.expect("> ")
        return t

    @staticmethod
    def command(t, line, timeout=60):
        return t.command(line, timeout=timeout, drop=HASHING_LINES)

    def log_in(self, t, server):
        self.command(t, "n 127.0.0.1 %d" % server.port)
        t.line("c 1")
        t.wait_for("g", "Connected to: 127.0.0.1", 60)

    def sharer(self, server, directory, names):
        """A client sharing directory, logged in, with every name published."""
        a = self.client()
        m = a.mark()
        a.line("a %s" % directory)
        a.expect(DONE, start=m, timeout=3600)
        self.log_in(a, server)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with server.lock:
                published = {r[0] for r in server.published.values()}
            if set(names) <= published:
                return a
            a.drain(0.2)
        raise RuntimeError("the files were never published")

    def start_download(self, b, server, word):
        self.log_in(b, server)
        b.line("s %s" % word)
        b.wait_for("vr", ")", 60)
        m = b.mark()
        b.line("d 1")
        b.expect("Downloading: ", start=m, timeout=60)


def received_bytes(t, name, size):
    """Bytes of the download on disk: the finished file, else what its temp holds."""
    done = t.path("incoming", name)
    if os.path.exists(done) and os.path.getsize(done) == size:
        return size
    total = 0
    for root, dirs, files in os.walk(t.path("temp")):
        for f in files:
            if f.endswith(".met") or f.endswith(".bak"):
                continue
            try:
                total += os.stat(os.path.join(root, f)).st_blocks * 512
            except OSError:
                pass
    return min(total, size)


def pump(bench, seconds):
    """Reads every client's output for the time given, so that none blocks on a
    full terminal."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for t in bench.clients:
            t._pump(0)
        time.sleep(0.02)


class FirstData:
    """Notes when a client has written its first megabyte more than at the start
    (the bytes it wrote, from /proc: the disk's allocation lags behind)."""

    def __init__(self, t):
        self.pid = t.proc.pid
        self.base = self.written_bytes()
        self.at = None

    def written_bytes(self):
        try:
            with open("/proc/%d/io" % self.pid) as f:
                for line in f:
                    if line.startswith("wchar:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def check(self, elapsed):
        if self.at is None and self.written_bytes() - self.base > MB:
            self.at = elapsed


def wait_received(bench, clients, name, size, cap, poll=0.2, watches=()):
    """Waits until every client has the whole file or cap seconds passed, while
    the FirstData watches look on; returns (seconds, total bytes received)."""
    start = time.monotonic()
    while True:
        got = [received_bytes(t, name, size) for t in clients]
        elapsed = time.monotonic() - start
        for w in watches:
            w.check(elapsed)
        if all(g == size for g in got) or elapsed >= cap:
            return elapsed, sum(got)
        pump(bench, poll)


# --- the benchmarks -----------------------------------------------------------

def shared_with_reference(bench, name, size, seed, fetches):
    """A directory holding one file of random bytes, and the seconds that
    fetches curls at once take to fetch it from the sendfile HTTP server."""
    share = os.path.join(bench.root, "share-" + name)
    os.mkdir(share)
    write_random(os.path.join(share, name), size, seed)
    http = SendfileServer(share)
    try:
        url = "http://127.0.0.1:%d/%s" % (http.port, name)
        return share, curl_seconds([url] * fetches, bench.root)
    finally:
        http.close()


def bench_two(bench, size_mb):
    name = "benchtwo.bin"
    size = size_mb * MB
    share, curl = shared_with_reference(bench, name, size, 1, 1)
    server = SharingIndexServer()
    try:
        a = bench.sharer(server, share, [name])
        b = bench.client()
        cpu_a, cpu_b = a.cpu_seconds(), b.cpu_seconds()
        bench.start_download(b, server, "benchtwo")
        watch = FirstData(b)
        seconds, got = wait_received(bench, [b], name, size, bench.cap, poll=0.05, watches=[watch])
        cpu_a, cpu_b = a.cpu_seconds() - cpu_a, b.cpu_seconds() - cpu_b
    finally:
        server.close()
    whole = "" if got == size else " (cut after %.0f s: %.1f MB of %d arrived)" % (seconds, got / MB, size_mb)
    print("two clients, one %d MB file: %.1f MB/s%s; curl from a sendfile HTTP server %.1f MB/s"
          % (size_mb, got / MB / seconds, whole, size / MB / curl))
    if watch.at is not None and got == size and seconds > watch.at:
        # A new download asks the index server for sources only after about 7 s,
        # which dominates a short transfer on loopback: the rate of the data
        # itself, from its first megabyte to the finished file.
        print("  from the first data to the finished file: %.1f MB/s (%.2f s; the first data came %.1f s"
              " after \"Downloading:\")" % (size / MB / (seconds - watch.at), seconds - watch.at, watch.at))
    print("  CPU seconds during the transfer: uploader %.2f, downloader %.2f" % (cpu_a, cpu_b))


def bench_many(bench, downloaders, size_mb):
    name = "benchmany.bin"
    size = size_mb * MB
    share, curl = shared_with_reference(bench, name, size, 2, downloaders)
    server = SharingIndexServer()
    try:
        bench.sharer(server, share, [name])
        clients = [bench.client() for _ in range(downloaders)]
        for b in clients:
            bench.log_in(b, server)
        for b in clients:
            b.line("s benchmany")
        for b in clients:
            b.wait_for("vr", ")", 60)
        for b in clients:
            b.line("d 1")
        watches = [FirstData(b) for b in clients]
        seconds, got = wait_received(bench, clients, name, size, bench.cap, poll=0.1, watches=watches)
    finally:
        server.close()
    whole = "" if got == size * downloaders else " (cut after %.0f s)" % seconds
    print("one client serving %d downloaders, %d MB each: %.1f MB/s in all%s; %d curls at once %.1f MB/s in all"
          % (downloaders, size_mb, got / MB / seconds, whole, downloaders, size * downloaders / MB / curl))
    first = min((w.at for w in watches if w.at is not None), default=None)
    if first is not None and got == size * downloaders and seconds > first:
        # As with two clients, each download first waits about 7 s before it
        # asks the index server for sources.
        print("  from the first data to the last finished file: %.1f MB/s in all (%.2f s; the first data came"
              " %.1f s after \"d 1\")" % (got / MB / (seconds - first), seconds - first, first))


def measure_rate(bench, b, name, size, settle, window):
    """Bytes per second reaching the disk. A block is written when it has
    arrived whole, and at a low limit one block takes seconds to arrive: the
    rate is taken from the first write in the window to the last, so that the
    blocks cut at its edges do not count."""
    pump(bench, settle)
    changes = []
    last = received_bytes(b, name, size)
    end = time.monotonic() + window
    while time.monotonic() < end:
        pump(bench, 0.05)
        now = received_bytes(b, name, size)
        if now != last:
            changes.append((time.monotonic(), now))
            last = now
    if len(changes) < 2 or changes[-1][0] - changes[0][0] < window / 2:
        raise RuntimeError("too few writes in %.0f s to measure a rate; use a longer --window" % window)
    (t0, b0), (t1, b1) = changes[0], changes[-1]
    return (b1 - b0) / (t1 - t0), last >= size


def bench_limits(bench, window):
    name = "benchlimits.bin"
    limits = (50, 200, 1000)
    size = 400 * MB
    share = os.path.join(bench.root, "share-limits")
    os.mkdir(share)
    write_random(os.path.join(share, name), size, 3)
    server = SharingIndexServer()
    results = []
    try:
        a = bench.sharer(server, share, [name])
        b = bench.client()
        bench.command(a, "dumax 0 %d" % limits[0])
        bench.start_download(b, server, "benchlimits")
        # The download asks the index server for sources only after about 7 s:
        # the first window starts once data flows.
        watch = FirstData(b)
        deadline = time.monotonic() + 60
        while watch.at is None and time.monotonic() < deadline:
            pump(bench, 0.1)
            watch.check(0)
        for kind in ("upload", "download"):
            for limit in limits:
                if kind == "upload":
                    bench.command(a, "dumax 0 %d" % limit)
                else:
                    bench.command(a, "dumax 0 0")
                    bench.command(b, "dumax %d 0" % limit)
                rate, finished = measure_rate(bench, b, name, size, 4, window)
                if finished:
                    raise RuntimeError("the file ran out; use a longer one")
                results.append((kind, limit, rate / 1000))
    finally:
        server.close()
    for kind, limit, achieved in results:
        print("%s limit %4d KB/s: %7.1f KB/s achieved, %.2f of the limit" % (kind, limit, achieved, achieved / limit))


def bench_restart(bench, count):
    share = os.path.join(bench.root, "share-restart")
    os.mkdir(share)
    for i in range(count):
        with open(os.path.join(share, "known%05d.txt" % i), "wb") as f:
            f.write(b"file %d of the restart benchmark\n" % i)
    start = time.monotonic()
    for n in sorted(os.listdir(share)):
        with open(os.path.join(share, n), "rb") as f:
            f.read()
    walk = time.monotonic() - start
    workdir = tempfile.mkdtemp(dir=bench.root)
    a = bench.client(workdir)
    m = a.mark()
    start = time.monotonic()
    a.line("a %s" % share)
    a.expect(DONE, start=m, timeout=3600)
    first = time.monotonic() - start
    a.quit(120)
    start = time.monotonic()
    t = Tarnwick(args=["port %d" % free_port()], workdir=workdir, binary=bench.binary)
    bench.clients.append(t)
    t.expect(DONE, timeout=3600)
    again = time.monotonic() - start
    t.expect("> ")
    t.quit(120)
    print("restart with %d known files: \"%s\" %.2f s after the start; hashing them the first time took %.2f s;"
          " reading every file from Python %.2f s" % (count, DONE, again, first, walk))


def command_latency(t):
    """Seconds from typing "vo" to the last line of its answer."""
    t.drain(0.3)
    m = t.mark()
    start = time.monotonic()
    t.line("vo")
    t.expect("ScreenLines:", start=m, timeout=600)
    return time.monotonic() - start


def bench_latency(bench, small_count, big_mb):
    a = bench.client()
    idle = max(command_latency(a) for _ in range(3))
    small = os.path.join(bench.root, "share-small")
    os.mkdir(small)
    for i in range(small_count):
        with open(os.path.join(small, "small%05d.txt" % i), "wb") as f:
            f.write(random.Random(i).randbytes(2000 + i))
    m = a.mark()
    a.line("a %s" % small)
    shared_at = time.monotonic()
    time.sleep(0.7)
    during_share = command_latency(a)
    # Where the backlog of a slow client is longest.
    time.sleep(max(0.0, 15 - (time.monotonic() - shared_at)))
    later = command_latency(a)
    a.expect(DONE, start=m, timeout=3600)

    big = os.path.join(bench.root, "share-big")
    os.mkdir(big)
    write_random(os.path.join(big, "big.bin"), big_mb * MB, 4)
    other = os.path.join(bench.root, "share-other")
    os.mkdir(other)
    b = bench.client()
    m = b.mark()
    b.line("a %s" % big)
    time.sleep(0.7)
    during_hash = command_latency(b)
    # A rescan asked while the large file is hashed, then a typed command.
    b.line("a %s" % other)
    during_rescan = command_latency(b)
    b.expect(DONE, start=m, timeout=3600)
    print("\"vo\" answered after: %.3f s 1 s after sharing %d files, %.3f s 15 s after; %.3f s while a %d MB file"
          " is hashed; %.3f s after a rescan asked during that hashing; idle %.3f s"
          % (during_share, small_count, later, during_hash, big_mb, during_rescan, idle))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("which", choices=["two", "many", "limits", "restart", "latency", "all"])
    parser.add_argument("--bin", default=os.environ.get("TARNWICK_BIN", "tarnwick"), help="the tarnwick binary")
    parser.add_argument("--cap", type=float, default=300, help="longest transfer in seconds (default 300)")
    parser.add_argument("--size", type=int, default=500, help="MB of the two-client file (default 500)")
    parser.add_argument("--downloaders", type=int, default=20)
    parser.add_argument("--many-size", type=int, default=100, help="MB each of the 20 downloaders fetches")
    parser.add_argument("--window", type=float, default=15, help="seconds each limit is measured")
    parser.add_argument("--files", type=int, default=10000, help="known files of the restart benchmark")
    parser.add_argument("--small", type=int, default=1000, help="files shared in the latency benchmark")
    parser.add_argument("--big", type=int, default=1000, help="MB of the file hashed in the latency benchmark")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin) if os.path.sep in args.bin else args.bin
    tarnwick_harness.BIN = binary
    todo = ["two", "many", "limits", "restart", "latency"] if args.which == "all" else [args.which]
    for which in todo:
        bench = Bench(binary, args.cap)
        try:
            if which == "two":
                bench_two(bench, args.size)
            elif which == "many":
                bench_many(bench, args.downloaders, args.many_size)
            elif which == "limits":
                bench_limits(bench, args.window)
            elif which == "restart":
                bench_restart(bench, args.files)
            else:
                bench_latency(bench, args.small, args.big)
        finally:
            bench.close()
        sys.stdout.flush()


if __name__ == "__main__":
    main()
