"""Small socket helpers for the Python test peers; everything stays on 127.0.0.1."""

import random
import select
import socket
import time

_CHOOSER = random.SystemRandom()
LOWEST_TEST_PORT = 10000


def _outgoing_ports_start():
    """The first port the system gives to outgoing connections (0 when unknown)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def free_port():
    """A TCP port on 127.0.0.1 that is free right now. It is taken below the
    range the system gives to outgoing connections: a port from that range can
    be taken as the local end of another test's connection before the client
    binds it, and its door then fails. At random, so that tests running at once
    rarely try the same one."""
    top = _outgoing_ports_start()
    for _ in range(100 if top > LOWEST_TEST_PORT + 1000 else 0):
        port = _CHOOSER.randrange(LOWEST_TEST_PORT, top)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def dial(port, timeout=10.0):
    """A connection to 127.0.0.1:port that sends small writes at once."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def closed_by_peer(sock, timeout=30.0):
    """True when the other side ends the connection within the time (bytes it
    still sends are skipped)."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return False
        try:
            if not sock.recv(65536):
                return True
        except ConnectionResetError:
            return True


def closed_port():
    """A loopback port nothing listens on (bound, then released)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
