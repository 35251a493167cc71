#!/usr/bin/env python3
"""Benchmarks of the real client on loopback (figures, not tests).

Each benchmark runs the client and its reference in turn in the same run,
--repeat rounds (default 3; the first of each round changes from round to
round), and prints the minimum, median and maximum with the load average:

  two       two clients, one file of random bytes (500 MB and 2,000 MB): each
            round a fresh client downloads it from the sharing one, curl
            fetches it from a small threaded sendfile HTTP server (this
            script's own, run as a process of its own so that its CPU counts),
            and curl fetches it from read_send (built with the benchmarks: a
            plain read() and send() of 256 KiB blocks), in turn: the clients'
            MB/s from the first data to the finished file in incoming
            (byte-compared with the original) and the CPU seconds per GB of
            each side over that span, beside curl's MB/s and the CPU of curl
            and of each server; the peak memory of every side; each transfer
            starts after a sync, with nothing waiting to be written;
            --one-file makes the downloader keep the file in one data file
            (cps x) instead of a directory of parts;
  many      one client serving 20 fresh downloading clients, beside 20 curls
            at once from each of the same HTTP servers: aggregate MB/s to the
            last finished, byte-compared file, the CPU seconds per GB of each
            side and its peak memory;
  limits    upload and download limits of 50, 200 and 1000 KB/s (1 KB = 1,000
            bytes, as the client counts): achieved/asked (the limit is the
            reference: one run, the windows long enough to even out);
  restart   100,000 small files: a fresh client shares them the first time and
            restarts with them all known (seconds to "Done loading shared
            files."), beside a compiled reader (read_files, built with the
            benchmarks) that lists the directory and reads every file; then the
            client's resident memory per known file;
  latency   seconds until "vo" is answered while a fresh client shares
            20,000 files and hashes a 1 GB file (with a rescan asked
            meanwhile), beside "vo" on a fresh, idle client;
  all       every one of them.

Use a Release build:
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON
  cmake --build build-release -j --target tarnwick read_files read_send
  python3 bench/bench_transfer.py --bin build-release/tarnwick all

A transfer that would take longer than --cap seconds is cut there and its round
counts for nothing (an old, slow build finishes in time). Everything runs in
private temporary directories on 127.0.0.1; with TARNWICK_BENCH_KEEP=1 in the
environment they are kept (each client's log.txt shows its uploads).
"""

import argparse
import filecmp
import http.server
import os
import random
import shutil
import statistics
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


def process_cpu_seconds(pid):
    """User plus system CPU time of a running process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_number(pid, name, key):
    """The number after "key:" in /proc/<pid>/<name>, 0 when it can't be read."""
    try:
        with open("/proc/%d/%s" % (pid, name)) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def peak_kb(pid):
    """The peak resident memory (VmHWM) of a running process in KB."""
    return proc_number(pid, "status", "VmHWM")


def reset_peak(pid):
    """Starts a process's peak resident memory afresh from what it holds now, so
    that a long-lived server's peak is that of the round; false when the system
    does not allow it (the peak is then the process's whole life's)."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class ServerProcess:
    """A reference HTTP server in a process of its own, so that the CPU and the
    memory it uses can be read beside curl's: this script's sendfile server, or
    the compiled read_send."""

    def __init__(self, command, label):
        self.label = label
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def cpu_seconds(self):
        return process_cpu_seconds(self.proc.pid)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def sendfile_server(root):
    return ServerProcess([sys.executable, os.path.abspath(__file__), "serve", "--root", root],
                         "curl from a sendfile server")


def plain_server(binary, root):
    return ServerProcess([binary, root], "curl from read_send")


def reference_servers(bench, root):
    """The references of a transfer: the sendfile server, and read_send when it
    was built."""
    servers = [sendfile_server(root)]
    if bench.plain:
        servers.append(plain_server(bench.plain, root))
    return servers


def serve(root):
    """Serves root until standard input closes; the port goes to standard output."""
    http = SendfileServer(root)
    print(http.port, flush=True)
    sys.stdin.read()
    http.close()


def curl_run(urls, out_dir):
    """Runs one curl per URL at once (each writing a file in out_dir); returns the
    wall time, the CPU seconds all the curls used and the largest peak resident
    memory of one curl in KB."""
    start = time.monotonic()
    procs = [subprocess.Popen(["curl", "-s", "-f", "-o", os.path.join(out_dir, "curl%d" % i), url])
             for i, url in enumerate(urls)]
    cpu = 0.0
    peak = 0
    for p in procs:
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            raise RuntimeError("curl failed")
        cpu += usage.ru_utime + usage.ru_stime
        peak = max(peak, usage.ru_maxrss)
    seconds = time.monotonic() - start
    for i in range(len(urls)):
        os.remove(os.path.join(out_dir, "curl%d" % i))
    return seconds, cpu, peak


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
    def __init__(self, binary, cap, one_file=False, plain=None):
        self.binary = binary
        self.cap = cap
        self.one_file = one_file
        # The compiled read-and-send reference, or None.
        self.plain = plain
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
    if finished(t, name, size):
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


def finished(t, name, size):
    """Whether the finished file is in incoming (it is moved there whole)."""
    try:
        return os.path.getsize(t.path("incoming", name)) == size
    except OSError:
        return False


def check_same(t, name, original):
    """The finished file must hold the original's bytes."""
    if not filecmp.cmp(original, t.path("incoming", name), shallow=False):
        raise RuntimeError("%s in incoming differs from the original" % name)


def pump(bench, seconds):
    """Reads every client's output for the time given, so that none blocks on a
    full terminal."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for t in bench.clients:
            t._pump(0)
        time.sleep(0.01)


class FirstData:
    """Notes when a client has written its first megabyte more than at the start
    (the bytes it wrote, from /proc: the disk's allocation lags behind), and the
    CPU seconds it had used by then, and those of the others given (the serving
    side)."""

    def __init__(self, t, others=()):
        self.t = t
        self.pid = t.proc.pid
        self.others = list(others)
        self.base = self.written_bytes()
        self.at = None
        self.cpu = None
        self.others_cpu = None

    def written_bytes(self):
        return proc_number(self.pid, "io", "wchar")

    def check(self, elapsed):
        if self.at is None and self.written_bytes() - self.base > MB:
            self.at = elapsed
            self.cpu = self.t.cpu_seconds()
            self.others_cpu = [o.cpu_seconds() for o in self.others]


def wait_finished(bench, clients, name, size, cap, poll=0.02, watches=(), wanted=None):
    """Waits until every wanted client (default: all the clients) has the
    finished file in incoming or cap seconds passed, while the FirstData
    watches look on; returns (seconds, total bytes the wanted clients received,
    the CPU seconds of each of the clients then). The time and the CPU are taken
    when the last file arrived, before anything is compared."""
    wanted = clients if wanted is None else wanted
    start = time.monotonic()
    while True:
        elapsed = time.monotonic() - start
        for w in watches:
            w.check(elapsed)
        done = all(finished(t, name, size) for t in wanted)
        if done or elapsed >= cap:
            cpu = [t.cpu_seconds() for t in clients]
            got = [received_bytes(t, name, size) for t in wanted]
            return elapsed, sum(got), cpu
        pump(bench, poll)


# --- the benchmarks -----------------------------------------------------------

def spread(values, form="%.2f"):
    """Minimum, median and maximum of the rounds' figures."""
    v = sorted(values)
    return ("min " + form + ", median " + form + ", max " + form) % (v[0], statistics.median(v), v[-1])


def load_text():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def alternating(repeat, measures):
    """Runs the measures (name -> function returning a dict of figures, or None
    for a round that was cut) repeat times, in turn, the first of each round
    changing from round to round, so that neither side always goes first (into
    a cold cache, or after the other's writes). Returns name -> list of dicts."""
    names = list(measures)
    results = {n: [] for n in names}
    for r in range(repeat):
        order = names[r % len(names):] + names[:r % len(names)]
        for n in order:
            figures = measures[n]()
            if figures is not None:
                results[n].append(figures)
        print("  round %d of %d done; %s" % (r + 1, repeat, load_text()), flush=True)
    return results


def print_figures(label, rounds, fields):
    """One line per figure: min, median and max over the rounds."""
    if not rounds:
        print("  %s: no whole round" % label)
        return
    for key, text, form in fields:
        print("  %s, %s (%d rounds): %s" % (label, text, len(rounds), spread([r[key] for r in rounds], form)))


def write_share(bench, name, size, seed):
    """A directory holding one file of random bytes."""
    share = os.path.join(bench.root, "share-" + name)
    os.mkdir(share)
    write_random(os.path.join(share, name), size, seed)
    return share


def curl_round(bench, http, name, size, fetches):
    """fetches curls at once fetch the file from a reference server: wall seconds,
    the CPU seconds per GB of the curls and of the server, and the peak memory of
    one curl and of the server (MB)."""
    # Each measured transfer starts with nothing waiting to be written to the
    # disk, so that neither side pays for the writes of what ran before it.
    os.sync()
    url = "http://127.0.0.1:%d/%s" % (http.port, name)
    reset_peak(http.proc.pid)
    served = http.cpu_seconds()
    seconds, cpu, curl_kb = curl_run([url] * fetches, bench.root)
    gb = size * fetches / 1e9
    server_cpu = http.cpu_seconds() - served
    return {"rate": size * fetches / MB / seconds, "seconds": seconds, "cpu": (cpu + server_cpu) / gb,
            "curl_cpu": cpu / gb, "server_cpu": server_cpu / gb, "curl_mb": curl_kb / 1024,
            "server_mb": peak_kb(http.proc.pid) / 1024}


def drop_client(bench, t):
    """Ends a client and removes its directory (its finished file with it)."""
    t.close()
    bench.clients.remove(t)
    if not os.environ.get("TARNWICK_BENCH_KEEP"):
        shutil.rmtree(t.dir, ignore_errors=True)


def two_round(bench, server, sharer, share, name, size):
    """A fresh client downloads the file from the sharing client: the rate and the
    CPU seconds per GB of both from its first data to the finished,
    byte-compared file, and the peak memory of both."""
    b = bench.client(args=["cps x"] if bench.one_file else [])
    try:
        os.sync()
        start_cpu = b.cpu_seconds()
        reset_peak(sharer.proc.pid)
        bench.start_download(b, server, name[:-4])
        watch = FirstData(b, [sharer])
        seconds, got, (end_cpu, sharer_cpu) = wait_finished(bench, [b, sharer], name, size, bench.cap,
                                                             watches=[watch], wanted=[b])
        downloader_kb, sharer_kb = peak_kb(b.proc.pid), peak_kb(sharer.proc.pid)
        if got != size:
            print("  cut after %.0f s: %.1f MB of %d arrived" % (seconds, got / MB, size // MB))
            return None
        check_same(b, name, os.path.join(share, name))
        if watch.at is None or seconds <= watch.at:
            return None
        span = seconds - watch.at
        gb = size / 1e9
        return {"rate": size / MB / span, "seconds": span, "cpu": (end_cpu - watch.cpu) / gb,
                "up_cpu": (sharer_cpu - watch.others_cpu[0]) / gb, "whole": size / MB / seconds,
                "all_cpu": end_cpu - start_cpu, "down_mb": downloader_kb / 1024, "up_mb": sharer_kb / 1024}
    finally:
        drop_client(bench, b)


def reference_fields(fetches):
    """What a reference round prints: rate, each side's CPU and memory."""
    curls = "curl" if fetches == 1 else "the curls together"
    return [("rate", "MB/s" if fetches == 1 else "MB/s in all", "%.1f"),
            ("curl_cpu", "CPU s per GB of %s (receiving)" % curls, "%.2f"),
            ("server_cpu", "CPU s per GB of the server (serving)", "%.2f"),
            ("cpu", "CPU s per GB of both sides", "%.2f"),
            ("curl_mb", "peak memory of %s, MB" % ("curl" if fetches == 1 else "the largest curl"), "%.1f"),
            ("server_mb", "peak memory of the server in the round, MB", "%.1f")]


def reference_measures(bench, servers, name, size, fetches):
    return {http.label: (lambda http=http: curl_round(bench, http, name, size, fetches)) for http in servers}


def median_of(rounds, key):
    return statistics.median(r[key] for r in rounds)


def ratio(value, reference):
    """value / reference as text; a reference too small to measure (a short
    transfer's CPU in whole clock ticks) gives none."""
    return "%.2f" % (value / reference) if reference > 0 else "(none: too short to measure)"


def print_ratios(results, serving_key, receiving_key):
    """The medians of the clients' sides against those of the references."""
    client = results.get("client")
    if not client:
        return
    for label, rounds in results.items():
        if label == "client" or not rounds:
            continue
        print("  medians against %s: rate %s of its; serving client's CPU per GB %s times the server's,"
              " downloading client's %s times curl's"
              % (label, ratio(median_of(client, "rate"), median_of(rounds, "rate")),
                 ratio(median_of(client, serving_key), median_of(rounds, "server_cpu")),
                 ratio(median_of(client, receiving_key), median_of(rounds, "curl_cpu"))))


def bench_two(bench, size_mb, repeat):
    name = "benchtwo%d.bin" % size_mb
    size = size_mb * MB
    share = write_share(bench, name, size, 1)
    server = SharingIndexServer()
    servers = reference_servers(bench, share)
    print("two clients, one %d MB file of random bytes, beside %s, in turn; %s"
          % (size_mb, " and ".join(h.label for h in servers), load_text()), flush=True)
    try:
        sharer = bench.sharer(server, share, [name])
        measures = reference_measures(bench, servers, name, size, 1)
        measures["client"] = lambda: two_round(bench, server, sharer, share, name, size)
        results = alternating(repeat, measures)
    finally:
        for http in servers:
            http.close()
        server.close()
    for http in servers:
        print_figures(http.label, results[http.label], reference_fields(1))
    print_figures("client", results["client"], [
        ("rate", "MB/s from the first data to the finished, byte-compared file", "%.1f"),
        ("cpu", "downloading client's CPU s per GB over that span", "%.2f"),
        ("up_cpu", "serving client's CPU s per GB over that span", "%.2f"),
        ("down_mb", "peak memory of the downloading client, MB", "%.1f"),
        ("up_mb", "peak memory of the serving client in the round, MB", "%.1f"),
        ("whole", "MB/s from \"Downloading:\" (a new download asks the index server for sources only"
                  " after about 7 s)", "%.1f")])
    print_ratios(results, "up_cpu", "cpu")
    print("  %s" % load_text())


def many_round(bench, server, sharer, share, name, size, downloaders):
    clients = [bench.client() for _ in range(downloaders)]
    try:
        for b in clients:
            bench.log_in(b, server)
        for b in clients:
            b.line("s benchmany")
        for b in clients:
            b.wait_for("vr", ")", 60)
        os.sync()
        reset_peak(sharer.proc.pid)
        for b in clients:
            b.line("d 1")
        # Each downloader's CPU counts from its own first data, the serving
        # client's from the first data of any.
        watches = [FirstData(b, [sharer]) for b in clients]
        seconds, got, cpu = wait_finished(bench, clients + [sharer], name, size, bench.cap, poll=0.05,
                                          watches=watches, wanted=clients)
        downloader_kb = max(peak_kb(b.proc.pid) for b in clients)
        sharer_kb = peak_kb(sharer.proc.pid)
        if got != size * downloaders:
            print("  cut after %.0f s: %.1f MB of %d arrived" % (seconds, got / MB, size * downloaders // MB))
            return None
        for b in clients:
            check_same(b, name, os.path.join(share, name))
        # As with two clients, each download first waits about 7 s before it
        # asks the index server for sources.
        started = [w for w in watches if w.at is not None]
        if len(started) != len(watches):
            return None
        first = min(started, key=lambda w: w.at)
        if seconds <= first.at:
            return None
        gb = got / 1e9
        down_cpu = sum(end - w.cpu for end, w in zip(cpu, watches))
        return {"rate": got / MB / (seconds - first.at), "whole": got / MB / seconds,
                "cpu": down_cpu / gb, "up_cpu": (cpu[-1] - first.others_cpu[0]) / gb,
                "down_mb": downloader_kb / 1024, "up_mb": sharer_kb / 1024}
    finally:
        for b in clients:
            drop_client(bench, b)


def bench_many(bench, downloaders, size_mb, repeat):
    name = "benchmany.bin"
    size = size_mb * MB
    share = write_share(bench, name, size, 2)
    server = SharingIndexServer()
    servers = reference_servers(bench, share)
    print("one client serving %d downloaders, %d MB of random bytes each, beside %d curls at once from %s, in"
          " turn; %s" % (downloaders, size_mb, downloaders, " and from ".join(h.label[len("curl from "):]
                                                                              for h in servers), load_text()),
          flush=True)
    try:
        sharer = bench.sharer(server, share, [name])
        measures = reference_measures(bench, servers, name, size, downloaders)
        measures["client"] = lambda: many_round(bench, server, sharer, share, name, size, downloaders)
        results = alternating(repeat, measures)
    finally:
        for http in servers:
            http.close()
        server.close()
    for http in servers:
        print_figures("%d at once, %s" % (downloaders, http.label), results[http.label],
                      reference_fields(downloaders))
    print_figures("client", results["client"], [
        ("rate", "MB/s in all from the first data to the last finished, byte-compared file", "%.1f"),
        ("cpu", "downloading clients' CPU s per GB, together", "%.2f"),
        ("up_cpu", "serving client's CPU s per GB", "%.2f"),
        ("down_mb", "peak memory of the largest downloading client, MB", "%.1f"),
        ("up_mb", "peak memory of the serving client in the round, MB", "%.1f"),
        ("whole", "MB/s in all from \"d 1\"", "%.1f")])
    print_ratios(results, "up_cpu", "cpu")
    print("  %s" % load_text())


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
    print("  %s" % load_text())


def resident_kb(t):
    """The client's resident memory (VmRSS) in KB."""
    with open("/proc/%d/status" % t.proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def read_round(reader, share):
    """The reference: the compiled reader lists the directory and reads every file."""
    start = time.monotonic()
    subprocess.run([reader, share], check=True, stdout=subprocess.DEVNULL)
    return {"seconds": time.monotonic() - start}


def share_round(bench, share, restart_binary):
    """A fresh client shares the files the first time; then it restarts with them
    all known."""
    workdir = tempfile.mkdtemp(dir=bench.root)
    a = bench.client(workdir)
    m = a.mark()
    start = time.monotonic()
    a.line("a %s" % share)
    a.expect(DONE, start=m, timeout=3600)
    first = time.monotonic() - start
    a.quit(120)
    bench.clients.remove(a)
    start = time.monotonic()
    t = Tarnwick(args=["port %d" % free_port()], workdir=workdir, binary=restart_binary or bench.binary)
    bench.clients.append(t)
    t.expect(DONE, timeout=3600)
    again = time.monotonic() - start
    cpu = t.cpu_seconds()
    t.expect("> ")
    kb = resident_kb(t)
    t.quit(120)
    bench.clients.remove(t)
    if not os.environ.get("TARNWICK_BENCH_KEEP"):
        shutil.rmtree(workdir, ignore_errors=True)
    return {"seconds": first, "again": again, "cpu": cpu, "kb": kb}


def bench_restart(bench, count, reader, repeat, restart_binary=None):
    if not os.access(reader, os.X_OK):
        raise RuntimeError("no reader %s: build the target read_files (or give --reader)" % reader)
    share = os.path.join(bench.root, "share-restart")
    os.mkdir(share)
    for i in range(count):
        with open(os.path.join(share, "known%06d.txt" % i), "wb") as f:
            f.write(b"file %d of the restart benchmark\n" % i)
    # A client that knows no file: the memory every client has.
    idle = bench.client()
    idle.expect(DONE, start=0, timeout=60)
    idle_kb = resident_kb(idle)
    idle.quit(120)
    print("restart: %d small files shared the first time, beside a compiled program reading them all, in turn;"
          " %s" % (count, load_text()), flush=True)
    results = alternating(repeat, {"reader": lambda: read_round(reader, share),
                                   "client": lambda: share_round(bench, share, restart_binary)})
    print_figures("plain reader", results["reader"], [("seconds", "seconds to read them all", "%.3f")])
    print_figures("client", results["client"], [
        ("seconds", "seconds to share them the first time", "%.2f"),
        ("again", "seconds from a restart with them all known to \"%s\"" % DONE, "%.2f"),
        ("cpu", "CPU seconds of that restart", "%.2f")])
    read = statistics.median(r["seconds"] for r in results["reader"])
    first = statistics.median(r["seconds"] for r in results["client"])
    kb = statistics.median(r["kb"] for r in results["client"])
    print("  medians: first sharing %.1f times the plain reader; resident memory %d KB, %d KB without known"
          " files: %.2f KB per known file" % (first / read, kb, idle_kb, (kb - idle_kb) / count))
    print("  %s" % load_text())


def command_latency(t):
    """Seconds from typing "vo" to the last line of its answer."""
    t.drain(0.3)
    m = t.mark()
    start = time.monotonic()
    t.line("vo")
    t.expect("ScreenLines:", start=m, timeout=600)
    return time.monotonic() - start


def latency_while(t, m, period=0.5):
    """Asks "vo" every period seconds until "Done loading shared files." shows
    after the mark m; returns the latencies of the answers that came before it."""
    seen = []
    while DONE not in t.output[m:]:
        mark = t.mark()
        start = time.monotonic()
        t.line("vo")
        t.expect("ScreenLines:", start=mark, timeout=600)
        seconds = time.monotonic() - start
        if DONE not in t.output[m:]:
            seen.append(seconds)
        t.drain(period)
    return seen


def idle_round(bench):
    """The reference: "vo" on a fresh, idle client (the slowest of three)."""
    a = bench.client()
    a.expect(DONE, start=0, timeout=60)
    seconds = max(command_latency(a) for _ in range(3))
    drop_client(bench, a)
    return {"idle": seconds}


def busy_round(bench, small, big, other):
    """A fresh client shares the small files, then hashes the large one with a
    rescan asked meanwhile: "vo" asked all along."""
    a = bench.client()
    a.expect(DONE, start=0, timeout=60)
    m = a.mark()
    start = time.monotonic()
    a.line("a %s" % small)
    during_share = latency_while(a, m)
    a.expect(DONE, start=m, timeout=3600)
    shared = time.monotonic() - start
    m = a.mark()
    a.line("a %s" % big)
    time.sleep(0.7)
    during_hash = command_latency(a)
    # A rescan asked while the large file is hashed, then a typed command.
    a.line("a %s" % other)
    during_rescan = command_latency(a)
    a.expect(DONE, start=m, timeout=3600)
    drop_client(bench, a)
    return {"share": max(during_share) if during_share else None, "answers": len(during_share), "shared": shared,
            "hash": during_hash, "rescan": during_rescan}


def bench_latency(bench, small_count, big_mb, repeat):
    small = os.path.join(bench.root, "share-small")
    os.mkdir(small)
    for i in range(small_count):
        with open(os.path.join(small, "small%05d.txt" % i), "wb") as f:
            f.write(random.Random(i).randbytes(2000 + i))
    big = os.path.join(bench.root, "share-big")
    os.mkdir(big)
    write_random(os.path.join(big, "big.bin"), big_mb * MB, 4)
    other = os.path.join(bench.root, "share-other")
    os.mkdir(other)
    print("\"vo\" while %d files are shared and while a %d MB file is hashed, beside an idle client, in turn; %s"
          % (small_count, big_mb, load_text()), flush=True)
    results = alternating(repeat, {"idle": lambda: idle_round(bench),
                                   "busy": lambda: busy_round(bench, small, big, other)})
    busy = results["busy"]
    print_figures("idle client", results["idle"], [("idle", "seconds to answer", "%.3f")])
    during = [r for r in busy if r["share"] is not None]
    print_figures("while sharing", during, [("share", "seconds to answer, the slowest of a round", "%.3f")])
    print_figures("sharing", busy, [("shared", "seconds to share the small files", "%.1f"),
                                    ("answers", "answers while sharing", "%d"),
                                    ("hash", "seconds to answer while the large file is hashed", "%.3f"),
                                    ("rescan", "seconds to answer after a rescan asked during that hashing",
                                     "%.3f")])
    print("  %s" % load_text())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("which", choices=["two", "many", "limits", "restart", "latency", "all", "serve"])
    parser.add_argument("--bin", default=os.environ.get("TARNWICK_BIN", "tarnwick"), help="the tarnwick binary")
    parser.add_argument("--cap", type=float, default=300, help="longest transfer in seconds (default 300)")
    parser.add_argument("--sizes", default="500,2000", help="MB of the two-client files (default 500,2000)")
    parser.add_argument("--one-file", action="store_true",
                        help="the downloading client of 'two' keeps each download in one data file (cps x)"
                             " instead of a directory of parts")
    parser.add_argument("--downloaders", type=int, default=20)
    parser.add_argument("--many-size", type=int, default=100, help="MB each of the 20 downloaders fetches")
    parser.add_argument("--window", type=float, default=15, help="seconds each limit is measured")
    parser.add_argument("--files", type=int, default=100000, help="known files of the restart benchmark")
    parser.add_argument("--small", type=int, default=20000, help="files shared in the latency benchmark")
    parser.add_argument("--big", type=int, default=1000, help="MB of the file hashed in the latency benchmark")
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds of each benchmark, the client and its reference in turn (default 3)")
    parser.add_argument("--reader", help="the compiled reader of the restart benchmark (default: bench/read_files"
                        " in the build of --bin)")
    parser.add_argument("--plain", help="the compiled read-and-send reference of two and many (default:"
                        " bench/read_send in the build of --bin; left out when it is not there)")
    parser.add_argument("--restart-bin", help="the binary that restarts in the restart benchmark (another"
                        " build, to compare both on the same known files)")
    parser.add_argument("--root", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    if args.which == "serve":
        serve(args.root)
        return
    binary = os.path.abspath(args.bin) if os.path.sep in args.bin else args.bin
    tarnwick_harness.BIN = binary
    todo = ["two", "many", "limits", "restart", "latency"] if args.which == "all" else [args.which]
    # Each file of "two" in a run of its own.
    todo = [(which, int(size)) for which in todo for size in (args.sizes.split(",") if which == "two" else [0])]
    for which, size in todo:
        plain = args.plain or os.path.join(os.path.dirname(os.path.abspath(args.bin)), "bench", "read_send")
        if not os.access(plain, os.X_OK):
            if args.plain:
                raise RuntimeError("no read-and-send reference %s" % plain)
            if which in ("two", "many"):
                print("  (no %s: build the target read_send for the plain read-and-send reference)" % plain)
            plain = None
        bench = Bench(binary, args.cap, args.one_file, plain)
        try:
            if which == "two":
                bench_two(bench, size, args.repeat)
            elif which == "many":
                bench_many(bench, args.downloaders, args.many_size, args.repeat)
            elif which == "limits":
                bench_limits(bench, args.window)
            elif which == "restart":
                reader = args.reader or os.path.join(os.path.dirname(os.path.abspath(args.bin)), "bench", "read_files")
                bench_restart(bench, args.files, reader, args.repeat, args.restart_bin)
            else:
                bench_latency(bench, args.small, args.big, args.repeat)
        finally:
            bench.close()
        sys.stdout.flush()


if __name__ == "__main__":
    main()
