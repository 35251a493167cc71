"""The client's proxy code through real proxies started on loopback with private
configuration files: dante-server (SOCKS4, SOCKS5, SOCKS5 with user name and
password), microsocks (SOCKS5, with and without user name and password) and
tinyproxy (HTTP CONNECT, with and without Basic authorization). Through each, a
connection made by the probe program reaches a local echo server and bytes flow
both ways; wrong or missing credentials are refused.

scripts/install-deps.sh installs the proxies. A missing one fails the test under CI
or as root (which could have installed it) and is skipped otherwise."""

import os
import secrets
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
# Dante checks user names and passwords against system accounts. The test makes
# one of its own for the time it runs, named after its process so that runs side
# by side never share one, with a password made at run time, and removes it at
# the end; one left by a run that was killed is removed by the next run.
DANTE_USER_PREFIX = "twproxy"
# The fixed account earlier versions of this test made and kept, with a password
# anyone could read: removed wherever it is still found.
OLD_DANTE_USER = "tarnwickproxy"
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


def remove_account(name):
    subprocess.run(["userdel", name], capture_output=True)


def remove_stale_accounts():
    """Removes the accounts of earlier runs whose process is gone."""
    try:
        with open("/etc/passwd") as f:
            names = [line.split(":", 1)[0] for line in f]
    except OSError:
        return
    for name in names:
        owner = name[len(DANTE_USER_PREFIX):]
        gone = name.startswith(DANTE_USER_PREFIX) and owner.isdigit() and not os.path.exists("/proc/" + owner)
        if gone or name == OLD_DANTE_USER:
            remove_account(name)


def make_dante_user(test):
    """A system account for this run only (root only): its name and password. It
    is removed when the test ends."""
    remove_stale_accounts()
    name = DANTE_USER_PREFIX + str(os.getpid())
    password = secrets.token_hex(12)
    made = subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name], capture_output=True, text=True)
    test.addCleanup(remove_account, name)
    test.assertEqual(made.returncode, 0, made.stderr)
    subprocess.run(["chpasswd"], input="%s:%s\n" % (name, password), text=True, capture_output=True, check=True)
    return name, password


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
        user, password = make_dante_user(self)
        proxy = self.start(lambda port, config: [danted, "-f", config, "-N", "1"], dante_config("username"))
        self.through(proxy, "socks5", "--user", user, "--password", password)
        self.through(proxy, "socks5", "--user", user, "--password", "wrong", works=False)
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
