"""A helper program from tests/tools run as a child process: its output (stdout
and stderr together) is read line by line into a queue and the list `all`, and
commands are written to its standard input one line at a time."""

import queue
import subprocess
import threading
import time

from tarnwick_harness import tool


class ToolProcess:
    """ToolProcess("framepeer", "door") runs the tool with those arguments.

    timeout: the default wait, in seconds, of expect() and until()."""

    def __init__(self, tool_name, *args, timeout=60.0):
        self.name = tool_name
        self.timeout = timeout
        self.proc = subprocess.Popen([tool(tool_name)] + [str(a) for a in args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        self.all = []
        self._pump_thread = threading.Thread(target=self._pump, daemon=True)
        self._pump_thread.start()

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.all.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def _next_line(self, prefix, end, timeout):
        """The next output line; fails once the time is up or the output ends."""
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %.1fs; output: %r" % (prefix, timeout, self.all[-20:]))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("%s ended before %r; output: %r" % (self.name, prefix, self.all[-20:]))
            return line

    def expect(self, prefix, timeout=None):
        """The next line starting with prefix (other lines are skipped)."""
        timeout = self.timeout if timeout is None else timeout
        end = time.monotonic() + timeout
        while True:
            line = self._next_line(prefix, end, timeout)
            if line.startswith(prefix):
                return line

    def until(self, prefix, timeout=None):
        """Every line up to and including the next one starting with prefix."""
        timeout = self.timeout if timeout is None else timeout
        end = time.monotonic() + timeout
        seen = []
        while True:
            line = self._next_line(prefix, end, timeout)
            seen.append(line)
            if line.startswith(prefix):
                return seen

    def saw(self, prefix):
        """Whether any line so far starts with prefix."""
        return any(line.startswith(prefix) for line in self.all)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def close(self):
        """Ends the tool's input and waits for it to finish (killing it after
        10 s); returns its exit status. All its output is in `all` afterwards."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._pump_thread.join(timeout=10)
        if not self._pump_thread.is_alive():
            self.proc.stdout.close()
        return self.proc.returncode
