"""A small SOCKS4, SOCKS5 and HTTP CONNECT proxy on 127.0.0.1 for end-to-end
tests (standard library only), written from the protocols' byte forms.

It answers each step of a handshake only after `delay` seconds, as a proxy far
away does, and then relays bytes both ways to the target the client named. Its
`mode` (changeable between connections) makes it misbehave instead:

    "relay"    answer success and relay
    "refuse"   answer with the protocol's refusal (SOCKS4 code 91, SOCKS5 code 5,
               HTTP status 403)
    "garbage"  answer with bytes that are not the protocol's
    "silent"   read the request and answer nothing until the client goes
    "close"    read the request and close the connection
"""

import select
import socket
import threading
import time

REFUSAL = {"socks4": "code 91", "socks5": "code 5", "http": "status 403"}
NAMES = {"socks4": "SOCKS4", "socks5": "SOCKS5", "http": "HTTP CONNECT"}
# The option "pType" of each kind.
TYPES = {"socks4": 1, "socks5": 2, "http": 3}
GARBAGE = b"HELLO, THIS IS NO PROXY\r\n\r\n"


class Closed(Exception):
    pass


def recv_exact(conn, count):
    data = b""
    while len(data) < count:
        part = conn.recv(count - len(data))
        if not part:
            raise Closed()
        data += part
    return data


def recv_until(conn, end, limit=8192):
    data = b""
    while not data.endswith(end):
        part = conn.recv(1)
        if not part:
            raise Closed()
        data += part
        if len(data) > limit:
            raise Closed()
    return data


class RelayProxy:
    def __init__(self, kind, delay=0.0, mode="relay"):
        self.kind = kind
        self.delay = delay
        self.mode = mode
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = 0
        self.errors = []
        self.stopping = False
        self.open = []
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    def _accept_loop(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.connections += 1
                self.open.append(conn)
                mode, delay = self.mode, self.delay
            threading.Thread(target=self._serve, args=(conn, mode, delay), daemon=True).start()

    def stop_listening(self):
        """From now on connections to the proxy's port are refused."""
        self.stopping = True
        self.listener.close()
        self.thread.join(5)

    def close(self):
        self.stop_listening()
        with self.lock:
            conns, self.open = self.open, []
        for conn in conns:
            try:
                conn.close()
            except OSError:
                pass

    # --- one connection ----------------------------------------------------

    def _serve(self, conn, mode, delay):
        conn.settimeout(30)
        try:
            with conn:
                handshake = {"socks4": self._socks4, "socks5": self._socks5, "http": self._http}[self.kind]
                target = handshake(conn, mode, delay)
                if target:
                    self._relay(conn, target)
        except (Closed, OSError):
            pass
        except Exception as e:  # kept for the test to show
            with self.lock:
                self.errors.append("%s: %s" % (type(e).__name__, e))

    def _answer(self, conn, mode, delay, good, refusal):
        """Sends the step's answer after the delay; the target socket or None."""
        time.sleep(delay)
        if mode == "silent":
            # Until the client gives up (and for no longer than the test lasts).
            conn.settimeout(60)
            while conn.recv(4096):
                pass
            return False
        if mode == "close":
            return False
        if mode == "garbage":
            conn.sendall(GARBAGE)
            return False
        if mode == "refuse" and refusal is not None:
            conn.sendall(refusal)
            return False
        conn.sendall(good)
        return True

    def _socks4(self, conn, mode, delay):
        head = recv_exact(conn, 8)
        if head[0] != 4 or head[1] != 1:
            raise ValueError("not a SOCKS4 connect: %r" % head)
        port = int.from_bytes(head[2:4], "big")
        host = socket.inet_ntoa(head[4:8])
        recv_until(conn, b"\0")                      # user id
        if head[4:7] == b"\0\0\0" and head[7] != 0:  # SOCKS4a: a name follows
            host = recv_until(conn, b"\0")[:-1].decode()
        refusal = bytes([0, 91, 0, 0, 0, 0, 0, 0])
        if not self._answer(conn, mode, delay, bytes([0, 90]) + head[2:8], refusal):
            return None
        return socket.create_connection((host, port), timeout=10)

    def _socks5(self, conn, mode, delay):
        version, count = recv_exact(conn, 2)
        methods = recv_exact(conn, count)
        if version != 5 or 0 not in methods:
            raise ValueError("not a SOCKS5 greeting offering no login: %r" % methods)
        # The refusal of the connection comes with the reply to the request.
        if not self._answer(conn, "relay" if mode == "refuse" else mode, delay, bytes([5, 0]), None):
            return None
        version, command, _, address_type = recv_exact(conn, 4)
        if version != 5 or command != 1:
            raise ValueError("not a SOCKS5 connect")
        if address_type == 1:
            host = socket.inet_ntoa(recv_exact(conn, 4))
        elif address_type == 3:
            host = recv_exact(conn, recv_exact(conn, 1)[0]).decode()
        else:
            raise ValueError("address type %d" % address_type)
        port = int.from_bytes(recv_exact(conn, 2), "big")
        bound = bytes([1, 127, 0, 0, 1]) + port.to_bytes(2, "big")
        if not self._answer(conn, mode, delay, bytes([5, 0, 0]) + bound, bytes([5, 5, 0]) + bound):
            return None
        return socket.create_connection((host, port), timeout=10)

    def _http(self, conn, mode, delay):
        request = recv_until(conn, b"\r\n\r\n").decode("latin-1")
        words = request.split("\r\n", 1)[0].split(" ")
        if len(words) != 3 or words[0] != "CONNECT":
            raise ValueError("not a CONNECT request: %r" % request)
        host, _, port = words[1].rpartition(":")
        good = b"HTTP/1.0 200 Connection established\r\nProxy-agent: test\r\n\r\n"
        refusal = b"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
        if not self._answer(conn, mode, delay, good, refusal):
            return None
        return socket.create_connection((host, int(port)), timeout=10)

    @staticmethod
    def _relay(conn, target):
        with target:
            conn.settimeout(None)
            target.settimeout(None)
            ends = [conn, target]
            while True:
                readable, _, _ = select.select(ends, [], [], 60)
                if not readable:
                    return
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        return
                    (target if end is conn else conn).sendall(data)
