"""A throwaway site for whole-server tests: a temporary directory with a
configuration, account files and a served tree, and the real binary started
on a free loopback port."""
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time

BIN = os.environ.get("DAVADEZU_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "davadezu"))


FINAL = re.compile(rb"^\d{3} ")


def make_pem(path, cn="davadezu test"):
    """A self-signed certificate and its key in one PEM file."""
    d = tempfile.mkdtemp(prefix="davadezu-cert-")
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", os.path.join(d, "key.pem"), "-out", os.path.join(d, "cert.pem"), "-days", "2",
                        "-subj", "/CN=" + cn], check=True, capture_output=True)
        with open(path, "w") as out:
            for name in ("cert.pem", "key.pem"):
                with open(os.path.join(d, name)) as f:
                    out.write(f.read())
    finally:
        shutil.rmtree(d)


def pattern_bytes(n, offset=7):
    """n bytes that differ at every position of a period (65521) longer than any buffer;
    patterns of different offsets differ everywhere."""
    block = bytes((i * 131 + offset + (i >> 8)) & 0xFF for i in range(65521))
    return (block * (n // len(block) + 1))[:n]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def group_record(name, gid, members):
    """A stored group record and its member records, as the groups file holds them after
    its "GR01" header: 10 slots, no leech slots, no login limit, ratio 3, idle 900. A member
    is a name (current member, ratio 3) or a (name, flags, ratio) tuple."""
    rec = bytearray(208)
    rec[0:len(name)] = name.encode()
    struct.pack_into("<iiiiiiiii", rec, 16, gid, 0, 10, len(members), 0, 0, -1, 3, 900)
    out = bytes(rec)
    for member in members:
        mname, flags, ratio = (member, 1, 3) if isinstance(member, str) else member
        m = bytearray(48)
        m[0:len(mname)] = mname.encode()
        struct.pack_into("<ii", m, 16, flags, ratio)
        out += bytes(m)
    return out


def tls_client_context():
    """A TLS client that takes any certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Control:
    """A control connection that reads whole replies (up to the line "ddd text")."""

    def __init__(self, port, greet=True, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        self.buf = b""
        self.raw = b""  # every byte received
        self.greeting = self.reply() if greet else None

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError(self.buf)
            self.buf += data
            self.raw += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def reply(self):
        lines = []
        while True:
            line = self.line()
            lines.append(line.decode("latin-1"))
            if FINAL.match(line):
                return "\r\n".join(lines) + "\r\n"

    def send(self, text):
        self.sock.sendall((text + "\r\n").encode("latin-1") if isinstance(text, str) else text + b"\r\n")

    def cmd(self, text):
        self.send(text)
        return self.reply()

    def login(self, name, password="secret"):
        self.cmd("USER " + name)
        return self.cmd("PASS " + password)

    # whether a reset (or a failed TLS record) counts as the server's close
    reset_closes = False

    def closed(self, timeout=5):
        """True when the server closes the connection (after any pending output)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buf += data
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            return self.reset_closes
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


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

    def add_user(self, name, password="secret", level=0, ratio=3, patterns=(), conf=None):
        """Adds a user with the console mode -a and returns the finished run. With conf the run
        reads that text (written as add.conf) in place of davadezu.conf; when the site asks for
        IP patterns (usermatch), the patterns given are answered and the list ended with "q"."""
        args = ["-a"]
        text = self.conf
        if conf is not None:
            with open(self.path("add.conf"), "w") as f:
                f.write(conf)
            args = ["-f", "add.conf", "-a"]
            text = conf
        answers = [name, password, str(level), *patterns]
        if patterns or "usermatch = 1" in text:
            answers.append("q")
        answers += [str(ratio), "n"]
        r = self.run(*args, input="\n".join(answers) + "\n")
        if r.returncode != 0:
            raise RuntimeError(f"adding {name} failed:\n" + r.stdout + r.stderr)
        return r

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
