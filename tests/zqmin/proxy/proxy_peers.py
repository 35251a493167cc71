"""Loopback peers shared by the proxy-client tests: an echo server, a scripted
proxy, free ports and the probe program that drives the client's proxy code."""

import os
import socket
import subprocess
import threading
import time

from loopback import free_port  # noqa: F401  (the proxy tests take it from here)

TOOLS = os.environ.get("TARNWICK_TOOLS", "")
PROBE = os.path.join(TOOLS, "proxy_probe")




def wait_for_port(port, seconds=10.0):
    """True once something accepts connections on the loopback port."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def run_probe(kind, proxy_port, target, target_port, *options, timeout=30):
    """Runs the probe; returns (exit status, dict of its output lines by first word)."""
    command = [PROBE, kind, "127.0.0.1", str(proxy_port), target, str(target_port)] + list(options)
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    lines = {}
    for line in done.stdout.splitlines():
        word, _, rest = line.partition(" ")
        lines[word] = rest
    return done.returncode, lines, done.stdout + done.stderr


class EchoServer:
    """Echoes every byte back, on any number of connections, until closed."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        conn.settimeout(30)
        with conn:
            try:
                while True:
                    data = conn.recv(4096)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                return

    def close(self):
        self.running = False
        self.thread.join()
        self.listener.close()


class Peer:
    """One accepted connection of the scripted proxy, with the script's verbs."""

    def __init__(self, conn):
        self.conn = conn
        self.conn.settimeout(10)

    def expect(self, wanted):
        got = b""
        while len(got) < len(wanted):
            part = self.conn.recv(len(wanted) - len(got))
            if not part:
                break
            got += part
        if got != wanted:
            raise AssertionError("expected %r, got %r" % (wanted, got))

    def send(self, *pieces, pause=0.1):
        """Sends the pieces as separate writes with a pause between them."""
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(pause)
            self.conn.sendall(piece)

    def expect_nothing_more(self):
        """The client sends nothing further and closes the connection."""
        self.conn.settimeout(12)
        try:
            data = self.conn.recv(4096)
        except ConnectionResetError:
            return      # closed with part of a reply unread
        if data:
            raise AssertionError("unexpected bytes %r" % data)

    def idle(self, seconds):
        """Answers nothing; ends early when the client gives up."""
        self.conn.settimeout(seconds)
        try:
            data = self.conn.recv(4096)
            if data:
                raise AssertionError("unexpected bytes %r" % data)
        except socket.timeout:
            pass

    def echo(self):
        while True:
            data = self.conn.recv(4096)
            if not data:
                return
            self.conn.sendall(data)


class ScriptedProxy:
    """Accepts one connection and plays a script on it; failures are kept."""

    def __init__(self, script):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(15)
        self.port = self.listener.getsockname()[1]
        self.error = None
        self.thread = threading.Thread(target=self._play, args=(script,), daemon=True)
        self.thread.start()

    def _play(self, script):
        try:
            conn, _ = self.listener.accept()
            with conn:
                script(Peer(conn))
        except Exception as e:  # reported by finish()
            self.error = "%s: %s" % (type(e).__name__, e)

    def finish(self):
        self.thread.join(20)
        self.listener.close()
        if self.thread.is_alive():
            return "script still running"
        return self.error
