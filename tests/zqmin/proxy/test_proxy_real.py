"""The client's proxy code through real proxies started on loopback with private
configuration files: dante-server (SOCKS4, SOCKS5, SOCKS5 with user name and
password), microsocks (SOCKS5, with and without user name and password) and
tinyproxy (HTTP CONNECT, with and without Basic authorization). Through each, a
connection made by the probe program reaches a local echo server and bytes flow
both ways; wrong or missing credentials are refused.

scripts/install-deps.sh installs the proxies. A missing one fails the test under CI
or as root (which could have installed it) and is skipped otherwise."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_peers import PROBE, EchoServer, free_port, run_probe, wait_for_port  # noqa: E402

IS_ROOT = os.geteuid() == 0
MUST_RUN = IS_ROOT or bool(os.environ.get("CI"))
# The system account dante checks user names and passwords against.
DANTE_USER = "tarnwickproxy"
DANTE_PASSWORD = "Pr0xy-test-pass"
PAYLOAD = "hello through the proxy"


def find(program, *places):
    found = shutil.which(program)
    if found:
        return found
    for place in places:
        if os.path.exists(place):
            return place
    return None


class RunningProxy:
    """A proxy process in its own session and temp dir, stopped with its children."""

    def __init__(self, command_for_port, config_for_port=None):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-proxy-")
        self.process = None
        self.port = None
        self.log = os.path.join(self.dir, "log")
        for _ in range(3):
            port = free_port()
            config = os.path.join(self.dir, "proxy.conf")
            if config_for_port:
                with open(config, "w") as f:
                    f.write(config_for_port(port))
            with open(self.log, "w") as log:
                self.process = subprocess.Popen(command_for_port(port, config), stdout=log, stderr=log,
                                                stdin=subprocess.DEVNULL, start_new_session=True, cwd=self.dir)
            if wait_for_port(port, 10) and self.process.poll() is None:
                self.port = port
                return
            self.stop()

    def output(self):
        try:
            with open(self.log) as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def stop(self):
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(10)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def dante_config(method):
    def config(port):
        lines = [
            "logoutput: stderr",
            "internal: 127.0.0.1 port = %d" % port,
            "external: 127.0.0.1",
            "clientmethod: none",
            "socksmethod: %s" % method,
        ]
        if IS_ROOT:
            lines += ["user.privileged: root", "user.unprivileged: nobody"]
        lines += [
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
        ]
        return "\n".join(lines) + "\n"
    return config


def tinyproxy_config(basic_auth):
    def config(port):
        lines = ["Port %d" % port, "Listen 127.0.0.1", "Timeout 30", "MaxClients 20", "Allow 127.0.0.1",
                 "LogLevel Info"]
        if IS_ROOT:
            lines += ["User nobody", "Group nogroup"]
        if basic_auth:
            lines.append("BasicAuth %s %s" % basic_auth)
        return "\n".join(lines) + "\n"
    return config


def ensure_dante_user():
    """Makes the dedicated account dante checks credentials against (root only).
    It is kept between runs so that runs side by side do not race for it."""
    if subprocess.run(["id", DANTE_USER], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", DANTE_USER], capture_output=True)
    subprocess.run(["chpasswd"], input="%s:%s\n" % (DANTE_USER, DANTE_PASSWORD), text=True, capture_output=True,
                   check=True)


class RealProxies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = EchoServer()

    @classmethod
    def tearDownClass(cls):
        cls.echo.close()

    def need(self, program, *places):
        path = find(program, *places)
        if path:
            return path
        message = "%s is not installed (scripts/install-deps.sh installs it)" % program
        if MUST_RUN:
            self.fail(message)
        self.skipTest(message + "; skipped: not root")

    def start(self, command_for_port, config_for_port=None):
        proxy = RunningProxy(command_for_port, config_for_port)
        self.addCleanup(proxy.close)
        self.assertIsNotNone(proxy.port, "the proxy did not start:\n" + proxy.output())
        return proxy

    def through(self, proxy, kind, *options, target="127.0.0.1", works=True):
        status, lines, output = run_probe(kind, proxy.port, target, self.echo.port, "--payload", PAYLOAD, *options)
        detail = "probe said:\n%s\nproxy said:\n%s" % (output, proxy.output())
        if works:
            self.assertEqual(status, 0, detail)
            self.assertIn("connected", lines, detail)
            self.assertEqual(lines.get("echo"), PAYLOAD, detail)
        else:
            self.assertNotEqual(status, 0, detail)
            self.assertIn("failed", lines, detail)

    def test_dante_socks4_and_socks5(self):
        danted = self.need("danted", "/usr/sbin/danted")
        proxy = self.start(lambda port, config: [danted, "-f", config, "-N", "1"], dante_config("none"))
        self.through(proxy, "socks4")
        self.through(proxy, "socks5")
        self.through(proxy, "socks5", target="localhost")

    def test_dante_socks5_user_and_password(self):
        danted = self.need("danted", "/usr/sbin/danted")
        if not IS_ROOT:
            self.skipTest("dante checks user names against system accounts; making the test account needs root")
        ensure_dante_user()
        proxy = self.start(lambda port, config: [danted, "-f", config, "-N", "1"], dante_config("username"))
        self.through(proxy, "socks5", "--user", DANTE_USER, "--password", DANTE_PASSWORD)
        self.through(proxy, "socks5", "--user", DANTE_USER, "--password", "wrong", works=False)
        self.through(proxy, "socks5", works=False)

    def test_microsocks(self):
        microsocks = self.need("microsocks", "/usr/bin/microsocks")
        plain = self.start(lambda port, config: [microsocks, "-i", "127.0.0.1", "-p", str(port)])
        self.through(plain, "socks5")
        self.through(plain, "socks5", target="localhost")
        guarded = self.start(lambda port, config: [microsocks, "-i", "127.0.0.1", "-p", str(port),
                                                   "-u", "bob", "-P", "secret"])
        self.through(guarded, "socks5", "--user", "bob", "--password", "secret")
        self.through(guarded, "socks5", "--user", "bob", "--password", "wrong", works=False)
        self.through(guarded, "socks5", works=False)

    def test_tinyproxy(self):
        tinyproxy = self.need("tinyproxy", "/usr/bin/tinyproxy", "/usr/sbin/tinyproxy")
        plain = self.start(lambda port, config: [tinyproxy, "-d", "-c", config], tinyproxy_config(None))
        self.through(plain, "http")
        self.through(plain, "http", target="localhost")
        guarded = self.start(lambda port, config: [tinyproxy, "-d", "-c", config],
                             tinyproxy_config(("bob", "secret")))
        self.through(guarded, "http", "--user", "bob", "--password", "secret")
        self.through(guarded, "http", "--user", "bob", "--password", "wrong", works=False)
        self.through(guarded, "http", works=False)


if __name__ == "__main__":
    if not os.path.exists(PROBE):
        print("probe program missing: " + PROBE)
        sys.exit(1)
    unittest.main()
