"""Drives the real tarnwick binary for end-to-end tests.

A Tarnwick instance runs the binary in a private temporary working directory,
either under a pseudo-terminal (the default, as a user at a console) or through
pipes. Tests type lines, wait with a time-out for expected output, and check the
exit status and the files left behind. Everything is cleaned up on close.
"""

import os
import random
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import pref_met
from loopback import free_port  # noqa: F401  (tests take it from here)

BIN = os.environ.get("TARNWICK_BIN", "tarnwick")
TOOLS = os.environ.get("TARNWICK_TOOLS", "")

WELCOME = "Welcome to Tarnwick command line client 0.50.1"
ENTER = "Enter commands at any time (type '?' for help)"
EXIT_QUESTION = "Are you sure you want to exit?(y or n): "
# What the hash thread prints whenever it goes over the shared directories.
HASHING_LINES = ("Loading shared files...", "Done loading shared files.")




def write_test_pref_met(directory, door_port=None):
    """Writes a "pref.met" with a random identity and the door on door_port (a free
    port when None); returns the port."""
    port = door_port or free_port()
    user_hash = bytes(random.randrange(1, 256) for _ in range(16))
    name = "".join(random.choice("abcdefghijklmnopqrstuvwxy") for _ in range(5))
    user = [(pref_met.NAME, pref_met.STRING, name), (pref_met.VERSION, pref_met.INT, 10501)]
    data = pref_met.make_pref_met(0, 0, user_hash, user, [("doorPort", pref_met.INT, port)])
    with open(os.path.join(directory, "pref.met"), "wb") as f:
        f.write(data)
    return port


def tool(name):
    """Path of a helper program built from tests/tools."""
    return os.path.join(TOOLS, "tools", name) if os.path.exists(os.path.join(TOOLS, "tools", name)) \
        else os.path.join(TOOLS, name)


class Tarnwick:
    def __init__(self, args=(), workdir=None, mode="pty", env=None, binary=None, fresh=False):
        """Starts the client in workdir (a new private directory when None). Unless
        fresh is set or the directory has one already, a "pref.met" is written first
        that puts the door for other clients on a free port (door_port), so that
        clients started side by side never meet on the default port."""
        self.owns_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="tarnwick-test-")
        self.door_port = None
        if not fresh and not os.path.exists(os.path.join(self.dir, "pref.met")):
            self.door_port = write_test_pref_met(self.dir)
        self.mode = mode
        self.buffer = b""
        self.status = None
        full_env = dict(os.environ)
        full_env.update(env or {})
        cmd = [binary or BIN] + list(args)
        if mode == "pty":
            master, slave = pty.openpty()
            self.proc = subprocess.Popen(cmd, cwd=self.dir, stdin=slave, stdout=slave, stderr=slave,
                                         env=full_env, start_new_session=True, close_fds=True)
            os.close(slave)
            self.read_fd = master
            self.write_fd = master
        else:
            self.proc = subprocess.Popen(cmd, cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, env=full_env, start_new_session=True)
            self.read_fd = self.proc.stdout.fileno()
            self.write_fd = self.proc.stdin.fileno()
        self.started = time.monotonic()

    # --- output -----------------------------------------------------------
    @property
    def output(self):
        return self.buffer.decode("utf-8", "replace").replace("\r\n", "\n")

    def _pump(self, timeout):
        if self.read_fd is None:
            return False
        r, _, _ = select.select([self.read_fd], [], [], max(0.0, timeout))
        if not r:
            return False
        try:
            data = os.read(self.read_fd, 65536)
        except OSError:
            data = b""
        if not data:
            self.read_fd = None
            return False
        self.buffer += data
        return True

    def expect(self, pattern, timeout=60, start=0):
        """Waits until the output (from offset start) matches pattern (text or regex);
        returns the match. Fails the test on time-out or end of output."""
        rx = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.output, start)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0 or (self.read_fd is None):
                raise AssertionError("timed out waiting for %r; output was:\n%s" % (rx.pattern, self.output))
            self._pump(min(left, 0.2))

    def drain(self, seconds):
        """Collects output for the given time."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._pump(deadline - time.monotonic())
        return self.output

    def mark(self):
        """Offset into the output, for expectations about what comes next."""
        return len(self.output)

    # --- input ------------------------------------------------------------
    def send(self, text):
        os.write(self.write_fd, text.encode())

    def line(self, text):
        self.send(text + "\n")

    def command(self, text, timeout=60, drop=()):
        """Types a line at the prompt and returns what the client printed before the
        next prompt, without the terminal's echo of the typed line and without the
        lines listed in drop (such as HASHING_LINES, which come at any time)."""
        m = self.mark()
        self.line(text)
        end = self.expect("\n> ", timeout=timeout, start=m)
        shown = self.output[m:end.start() + 1]
        # A dropped line printed just before the line was typed comes ahead of
        # the echo: it goes first, then the echo.
        if drop:
            shown = "\n".join(line for line in shown.split("\n") if line not in drop)
        if shown.startswith(text + "\n"):
            shown = shown[len(text) + 1:]
        return shown

    def wait_for(self, text, needle, seconds=60, drop=HASHING_LINES):
        """Types the line again and again until what it prints holds needle; returns
        that output. Fails the test when it never does within the time."""
        shown = ""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            shown = self.command(text, drop=drop)
            if needle in shown:
                return shown
            self.drain(0.2)
        raise AssertionError("%r never showed %r; last:\n%s" % (text, needle, shown))

    def close_input(self):
        if self.mode == "pty":
            self.send("\x04")
        else:
            self.proc.stdin.close()
            self.write_fd = None

    # --- process ----------------------------------------------------------
    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=60):
        end = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < end:
            self._pump(0.1)
        if self.proc.poll() is None:
            raise AssertionError("tarnwick did not exit; output was:\n%s" % self.output)
        while self._pump(0.05):
            pass
        self.status = self.proc.returncode
        return self.status

    def quit(self, timeout=60):
        """Stops the client with a confirmed "q" and returns the exit status."""
        self.expect("> ", start=0)
        m = self.mark()
        self.line("q")
        self.expect(EXIT_QUESTION, start=m)
        self.line("y")
        return self.wait_exit(timeout)

    def cpu_seconds(self):
        """User plus system CPU time of the process so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def read_file(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(10)
        for fd in {self.read_fd, self.write_fd}:
            if fd is not None and self.mode == "pty":
                try:
                    os.close(fd)
                except OSError:
                    pass
        if self.mode != "pty":
            for s in (self.proc.stdin, self.proc.stdout):
                try:
                    if s:
                        s.close()
                except OSError:
                    pass
        if self.owns_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class TarnwickTestCase(unittest.TestCase):
    """Base for end-to-end tests: start() returns a client closed after the test."""

    def start(self, *args, **kwargs):
        t = Tarnwick(*args, **kwargs)
        self.addCleanup(t.close)
        return t

    def start_console(self, workdir=None, port=None, args=(), env=None):
        """A client at its first prompt, listening for other clients on a port of
        its own (a free one unless given) so that clients can run side by side."""
        port = port or free_port()
        t = self.start(args=["port %d" % port] + list(args), workdir=workdir or self.private_dir(), env=env)
        t.expect(WELCOME + "\n" + ENTER + "\n")
        t.expect("> ")
        t.peer_port = port
        return t

    def private_dir(self):
        d = tempfile.mkdtemp(prefix="tarnwick-test-")
        self.addCleanup(shutil.rmtree, d, True)
        return d
