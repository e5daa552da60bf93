"""A throwaway site for whole-server tests: a temporary directory with a
configuration, account files and a served tree, and the real binary started
on a free loopback port."""
import os
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("DAVADEZU_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "davadezu"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Site:
    """Temporary site directory; `conf` is written as davadezu.conf."""

    def __init__(self, extra="", port=None, with_logs=True):
        self.tmp = tempfile.TemporaryDirectory(prefix="davadezu-test-")
        self.dir = self.tmp.name
        self.port = port or free_port()
        self.root = os.path.join(self.dir, "site")
        os.makedirs(self.root)
        logs = ""
        if with_logs:
            logs = 'loguser = "user.log";\nlogxfer = "xfer.log";\nlogadmin = "admin.log";\n'
        self.conf = (
            f"port = {self.port};\n"
            f'bindif = "127.0.0.1";\n'
            f'userfile = "users.dat";\n'
            f'quotafile = "quota.dat";\n'
            f'groupfile = "groups.dat";\n'
            f"{logs}"
            f"{extra}"
        )
        self.write_conf()
        self.proc = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write_conf(self, text=None):
        if text is not None:
            self.conf = text
        with open(self.path("davadezu.conf"), "w") as f:
            f.write(self.conf)

    def run(self, *args, input=None, env=None, timeout=30, binary=False):
        """Runs the binary to its end; returns the CompletedProcess (bytes with binary)."""
        e = dict(os.environ)
        if env:
            e.update(env)
        return subprocess.run([BIN, *args], cwd=self.dir, input=input, capture_output=True,
                              timeout=timeout, env=e, text=not binary)

    def start(self, *args, env=None):
        """Starts the server in the foreground (-v) and waits until it listens."""
        e = dict(os.environ)
        if env:
            e.update(env)
        self.out = open(self.path("stdout.txt"), "w+")
        self.err = open(self.path("stderr.txt"), "w+")
        self.proc = subprocess.Popen([BIN, "-v", *args], cwd=self.dir, stdout=self.out, stderr=self.err,
                                     env=e)
        self.wait_listening()
        return self.proc

    def wait_listening(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc is not None and self.proc.poll() is not None:
                raise RuntimeError("server ended early:\n" + self.stdout())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not listen:\n" + self.stdout())

    def stdout(self):
        with open(self.path("stdout.txt")) as f:
            return f.read()

    def stderr(self):
        with open(self.path("stderr.txt")) as f:
            return f.read()

    def stop(self, sig=signal.SIGINT, timeout=10):
        """Sends a signal and returns the exit status."""
        if self.proc is None:
            return None
        self.proc.send_signal(sig)
        rc = self.proc.wait(timeout=timeout)
        self.proc = None
        return rc

    def read(self, name):
        with open(self.path(name), errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (getattr(self, "out", None), getattr(self, "err", None)):
            if f is not None:
                f.close()
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
