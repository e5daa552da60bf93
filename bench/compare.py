#!/usr/bin/env python3
"""Side-by-side benchmark of davadezu, vsftpd and pure-ftpd on loopback.

Each server gets a throwaway configuration in a temporary directory: the same
system user and password, the same served tree and the same passive range
size. The same loads run against each server in turn, only on 127.0.0.0/8;
every figure is the median of several runs. The script prints the table and
davadezu's ratio to each peer; it asserts nothing about speed.

    python3 bench/compare.py                 # everything, three runs a figure
    python3 bench/compare.py --only logins,memory --servers davadezu,vsftpd
    python3 bench/compare.py --only race,rush,small --server-cpus all,1,2

Runs as root (it installs vsftpd, unpacks pure-ftpd from its package file into
a temporary directory, and adds a system user "davbench" for the run).
"""
import argparse
import asyncio
import glob
import multiprocessing
import os
import re
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
# a system user of its own for each run (davadezu takes names of up to 12 characters)
USER = "dzb" + secrets.token_hex(3)
MARK = "davadezu benchmark"
PASV_SIZE = 2000
SMALL_FILES = 256
LIST_ENTRIES = 1000
# a site's race (uploads into one directory at once) and rush (downloads of the new files)
BULK_FILE_MIB = 16
RUSH_FILES = 16
CHUNK = 1 << 20


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_range(size):
    """A run of size ports in the upper range with nothing bound on them yet."""
    for start in range(20000, 30000 - size, 500):
        try:
            with socket.socket() as a, socket.socket() as b:
                a.bind(("127.0.0.1", start))
                b.bind(("127.0.0.1", start + size - 1))
            return start, start + size - 1
        except OSError:
            continue
    raise RuntimeError("no free passive range")


# ---------------------------------------------------------------- peers


def apt_install(*pkgs):
    missing = [p for p in pkgs if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                                 text=True).stdout.find("install ok installed") < 0]
    if missing:
        log("installing", *missing)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if subprocess.run(["apt-get", "install", "-y", "-qq", *missing], env=env,
                          stdout=subprocess.DEVNULL).returncode != 0:
            sh("apt-get", "update", "-qq")
            sh("apt-get", "install", "-y", "-qq", *missing, env=env, stdout=subprocess.DEVNULL)


def unpack_pureftpd(tmp):
    """pure-ftpd conflicts with vsftpd as an installed package: unpack its binary instead."""
    d = os.path.join(tmp, "pure-ftpd-pkg")
    os.makedirs(d)
    if subprocess.run(["apt-get", "download", "pure-ftpd"], cwd=d, capture_output=True).returncode != 0:
        sh("apt-get", "update", "-qq")
        sh("apt-get", "download", "pure-ftpd", cwd=d, capture_output=True)
    deb = glob.glob(os.path.join(d, "pure-ftpd_*.deb"))[0]
    sh("dpkg", "-x", deb, os.path.join(d, "root"))
    binary = os.path.join(d, "root", "usr", "sbin", "pure-ftpd")
    # its libraries come from Debian as ordinary packages
    apt_install("libsodium23", "libcap2", "libpam0g", "libssl3")
    return binary


def find_davadezu(path):
    if path:
        return os.path.abspath(path)
    binary = os.path.join(REPO, "build", "davadezu")
    if not os.path.exists(binary):
        log("building davadezu")
        sh("cmake", "-S", REPO, "-B", os.path.join(REPO, "build"), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
           stdout=subprocess.DEVNULL)
        sh("cmake", "--build", os.path.join(REPO, "build"), "-j", str(os.cpu_count() or 4), "--target", "davadezu",
           stdout=subprocess.DEVNULL)
    return binary


# ---------------------------------------------------------------- site


class Site:
    """The shared part: system user, password, served tree, certificate."""

    def __init__(self, base, big_mib):
        self.base = base
        self.tree = os.path.join(base, "tree")
        self.password = secrets.token_hex(8)
        self.made_user = False
        self.make_user()
        self.make_tree(big_mib)
        self.pem = os.path.join(base, "cert.pem")
        sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=localhost",
           "-keyout", os.path.join(base, "key.pem"), "-out", os.path.join(base, "crt.pem"), capture_output=True)
        with open(self.pem, "wb") as out:
            for name in ("crt.pem", "key.pem"):
                with open(os.path.join(base, name), "rb") as f:
                    out.write(f.read())
        os.chmod(self.pem, 0o600)
        self.big_src = os.path.join(base, "upload-source.bin")
        os.link(os.path.join(self.tree, "big.bin"), self.big_src)
        # what each racer uploads: the first file of the rush, outside the tree
        self.race_src = os.path.join(base, "race-source.bin")
        os.link(os.path.join(self.tree, "rush", "rush-00.bin"), self.race_src)

    def make_user(self):
        line = subprocess.run(["getent", "passwd", USER], capture_output=True, text=True).stdout
        if line:
            raise RuntimeError(f"a system user {USER} exists already")
        sh("useradd", "-M", "-d", self.tree, "-s", "/bin/sh", "-c", MARK, USER)
        self.made_user = True
        sh("chpasswd", input=f"{USER}:{self.password}\n", text=True)
        pw = subprocess.run(["getent", "passwd", USER], capture_output=True, text=True).stdout.split(":")
        self.uid, self.gid = int(pw[2]), int(pw[3])

    def make_tree(self, big_mib):
        os.makedirs(self.tree)
        block = os.urandom(1 << 20)
        with open(os.path.join(self.tree, "big.bin"), "wb") as f:
            for _ in range(big_mib):
                f.write(block)
        self.big_size = big_mib << 20
        small = os.path.join(self.tree, "small")
        os.makedirs(small)
        for i in range(SMALL_FILES):
            with open(os.path.join(small, f"f{i:04d}"), "wb") as f:
                f.write(os.urandom(4096))
        listing = os.path.join(self.tree, "list")
        os.makedirs(listing)
        for i in range(LIST_ENTRIES):
            with open(os.path.join(listing, f"entry-{i:04d}.rar"), "wb") as f:
                f.write(b"x" * (i % 97))
        rush = os.path.join(self.tree, "rush")
        os.makedirs(rush)
        for i in range(RUSH_FILES):
            with open(os.path.join(rush, f"rush-{i:02d}.bin"), "wb") as f:
                for _ in range(BULK_FILE_MIB):
                    f.write(os.urandom(1 << 20))
        up = os.path.join(self.tree, "up")
        race = os.path.join(self.tree, "race")
        os.makedirs(up)
        os.makedirs(race)
        for root, dirs, files in os.walk(self.tree):
            for n in dirs + files:
                os.chown(os.path.join(root, n), self.uid, self.gid)
        os.chown(self.tree, self.uid, self.gid)
        os.chmod(up, 0o777)
        os.chmod(race, 0o777)

    def clean_uploads(self):
        for p in glob.glob(os.path.join(self.tree, "up", "*")) + glob.glob(os.path.join(self.tree, "race", "*")):
            os.remove(p)

    def close(self):
        if self.made_user:
            r = subprocess.run(["userdel", USER], capture_output=True, text=True)
            if r.returncode != 0:
                log(f"userdel {USER}: {r.stderr.strip()}")


# ---------------------------------------------------------------- servers


class Server:
    name = "?"
    forks = False
    cpus = None  # the CPUs of the whole process tree, set before it starts; None: all

    def __init__(self, site, tmp):
        self.site = site
        self.dir = os.path.join(tmp, self.name)
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)
        self.proc = self.pid = None

    def prepare(self):
        pass

    daemon = False  # the started process forks the server and ends

    def start(self):
        self.port = free_port()
        self.pasv = free_range(PASV_SIZE)
        self.prepare()
        self.out = open(os.path.join(self.dir, "console.txt"), "ab")
        cpus = self.cpus
        # set in the child before it runs the server, so that every process it forks inherits it
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        self.proc = subprocess.Popen(self.command(), cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=pin)
        self.pid = None if self.daemon else self.proc.pid
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.proc.poll() not in (None, 0) or (self.proc.poll() == 0 and not self.daemon):
                raise RuntimeError(f"{self.name} ended at start: see {self.out.name}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    if s.recv(1024).startswith(b"220"):
                        break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError(f"{self.name} does not answer")
        if self.daemon:
            self.proc.wait(10)
            self.pid = listener_pid(self.port)
            if self.pid is None:
                raise RuntimeError(f"{self.name}: no process holds port {self.port}")
        if cpus and os.sched_getaffinity(self.pid) != set(cpus):
            raise RuntimeError(f"{self.name} runs on CPUs {sorted(os.sched_getaffinity(self.pid))}, not {cpus}")

    def stop(self):
        if self.pid is None:
            return
        # session processes of forking servers outlive the listener: find them first
        pids = [(p, comm(p)) for p in tree_pids(self.pid)]
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.time() + 10
        while pids[0][1] and comm(self.pid) == pids[0][1] and time.time() < deadline:
            if not self.daemon and self.proc.poll() is not None:
                break
            time.sleep(0.05)
        for pid, name in pids:
            try:
                if comm(pid) == name:
                    os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if not self.daemon:
            self.proc.wait()
        self.pid = self.proc = None
        self.out.close()


def listener_pid(port):
    """The process that holds the listening socket of a loopback port."""
    inode = None
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == f"0100007F:{port:04X}" and fields[3] == "0A":
                inode = fields[9]
    if inode is None:
        return None
    target = f"socket:[{inode}]"
    for fd in glob.glob("/proc/[0-9]*/fd/*"):
        try:
            if os.readlink(fd) == target:
                return int(fd.split("/")[2])
        except OSError:
            continue
    return None


class Davadezu(Server):
    name = "davadezu"

    def __init__(self, site, tmp, binary, extra="", name="davadezu"):
        self.name = name
        super().__init__(site, tmp)
        self.binary = binary
        self.extra = extra
        shutil.copy(site.pem, os.path.join(self.dir, "weft.pem"))

    def write_conf(self):
        lo, hi = self.pasv
        with open(os.path.join(self.dir, "davadezu.conf"), "w") as f:
            f.write(f"""port = {self.port};
bindif = "127.0.0.1";
userfile = "users.dat";
quotafile = "quota.dat";
groupfile = "groups.dat";
logxfer = "xfer.log";
loguser = "user.log";
usechroot = "{self.site.tree}";
usesoftchroot = on;
data_pasv_start = {lo};
data_pasv_end = {hi};
tls_rsafile = "weft.pem";
loginlimit = 2000;
uploadlimit = 200;
downloadlimit = 200;
{self.extra}""")

    def prepare(self):
        self.write_conf()
        if not os.path.exists(os.path.join(self.dir, "users.dat")):
            r = subprocess.run([self.binary, "-a"], cwd=self.dir, input=f"{USER}\n{self.site.password}\n0\n*\nn\n",
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError("davadezu -a failed: " + r.stdout + r.stderr)

    # as users run it: a daemon, whose console output is off
    daemon = True

    def command(self):
        return [self.binary]


class Vsftpd(Server):
    name = "vsftpd"
    forks = True

    def command(self):
        lo, hi = self.pasv
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty, exist_ok=True)
        conf = os.path.join(self.dir, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write(f"""listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={self.port}
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
pam_service_name=vsftpd
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir={empty}
pasv_enable=YES
pasv_min_port={lo}
pasv_max_port={hi}
max_clients=5000
max_per_ip=5000
xferlog_enable=YES
xferlog_file={self.dir}/xfer.log
vsftpd_log_file={self.dir}/vsftpd.log
ssl_enable=YES
rsa_cert_file={self.site.pem}
rsa_private_key_file={self.site.pem}
force_local_logins_ssl=NO
force_local_data_ssl=NO
ssl_ciphers=HIGH
""")
        return ["vsftpd", conf]


class PureFtpd(Server):
    name = "pure-ftpd"
    forks = True

    def __init__(self, site, tmp, binary):
        super().__init__(site, tmp)
        self.binary = binary

    def command(self):
        lo, hi = self.pasv
        return [self.binary, "-S", f"127.0.0.1,{self.port}", "-l", "unix", "-A", "-E", "-H", "-p", f"{lo}:{hi}",
                "-c", "5000", "-C", "5000", "-Y", "1", "-2", self.site.pem, "-u", "1", "-g",
                os.path.join(self.dir, "pid")]


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def parent_map():
    kids = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                text = f.read()
        except OSError:
            continue
        pid = int(stat.split("/")[2])
        ppid = int(text.rsplit(")", 1)[1].split()[1])
        kids.setdefault(ppid, []).append(pid)
    return kids


def tree_pids(root):
    kids = parent_map()
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def memory_kib(root):
    """(sum of VmRSS, sum of Pss) over the process and its descendants, in KiB."""
    rss = pss = 0
    for pid in tree_pids(root):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


# ---------------------------------------------------------------- the load generator


class FtpError(Exception):
    pass


def source_address(n):
    """Client n's own loopback address, so that many connections do not crowd one address's ports."""
    return f"127.0.{1 + n // 250}.{2 + n % 250}"


class Ctl:
    """An asyncio control connection, for holding many idle sessions from one process."""

    def __init__(self, reader, writer, src):
        self.r, self.w, self.src = reader, writer, src

    @classmethod
    async def open(cls, port, n):
        src = source_address(n)
        r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0))
        c = cls(r, w, src)
        await c.expect(2)
        return c

    async def reply(self):
        line = await self.r.readline()
        if not line:
            raise FtpError("connection closed")
        code = line[:3]
        if line[3:4] == b"-":
            while True:
                more = await self.r.readline()
                if not more:
                    raise FtpError("connection closed")
                if more[:3] == code and more[3:4] == b" ":
                    break
        return int(code), line

    async def expect(self, first):
        code, line = await self.reply()
        if code // 100 != first:
            raise FtpError(line.decode("latin-1").strip())
        return line

    async def cmd(self, text, first):
        self.w.write(text.encode() + b"\r\n")
        return await self.expect(first)

    async def login(self, password):
        await self.cmd("USER " + USER, 3)
        await self.cmd("PASS " + password, 2)


class Client:
    """One blocking FTP client: the cheapest way for Python to keep a server busy."""

    def __init__(self, port, n):
        self.src = source_address(n)
        self.s = socket.create_connection(("127.0.0.1", port), timeout=15, source_address=(self.src, 0))
        self.buf = b""
        self.expect(2)

    def reply(self):
        first = None
        while True:
            i = self.buf.find(b"\r\n")
            while i < 0:
                data = self.s.recv(65536)
                if not data:
                    raise FtpError("connection closed")
                self.buf += data
                i = self.buf.find(b"\r\n")
            line, self.buf = self.buf[:i], self.buf[i + 2:]
            if first is None:
                if line[3:4] != b"-":
                    return int(line[:3]), line
                first = line
            elif line[:3] == first[:3] and line[3:4] == b" ":
                return int(first[:3]), first

    def expect(self, kind):
        code, line = self.reply()
        if code // 100 != kind:
            raise FtpError(line.decode("latin-1").strip())
        return line

    def cmd(self, text, kind):
        self.s.sendall(text.encode() + b"\r\n")
        return self.expect(kind)

    def login(self, password):
        self.cmd("USER " + USER, 3)
        self.cmd("PASS " + password, 2)

    def passive(self):
        """PASV and the data connection to the port it names."""
        line = self.cmd("PASV", 2)
        m = re.search(rb"(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)", line)
        if not m:
            raise FtpError("bad PASV reply " + line.decode("latin-1"))
        return socket.create_connection(("127.0.0.1", int(m.group(5)) * 256 + int(m.group(6))), timeout=15,
                                        source_address=(self.src, 0))

    def transfer(self, command, buf):
        """PASV, the command, the data read to its end; returns (bytes, line ends seen)."""
        d = self.passive()
        try:
            self.s.sendall(command.encode() + b"\r\n")
            self.expect(1)
            got = lines = 0
            view = memoryview(buf)
            while True:
                k = d.recv_into(view)
                if not k:
                    break
                got += k
                lines += buf.count(b"\n", 0, k)
        finally:
            d.close()
        self.expect(2)
        return got, lines

    def retrieve(self, name, buf, end):
        """RETR of a whole file; returns (bytes, bytes that arrived before the monotonic time end)."""
        d = self.passive()
        got = counted = 0
        try:
            self.s.sendall(f"RETR {name}\r\n".encode())
            self.expect(1)
            while True:
                k = d.recv_into(buf)
                if not k:
                    break
                got += k
                if time.monotonic() <= end:
                    counted += k
        finally:
            d.close()
        self.expect(2)
        return got, counted

    def store(self, name, f, size, end):
        """STOR of the whole of the open file f; returns the bytes sent before the monotonic time end."""
        d = self.passive()
        counted = 0
        try:
            self.s.sendall(f"STOR {name}\r\n".encode())
            self.expect(1)
            sent = 0
            while sent < size:
                k = d.sendfile(f, sent, min(CHUNK, size - sent))
                if not k:
                    raise FtpError(f"sent {sent} of {size} bytes")
                sent += k
                if time.monotonic() <= end:
                    counted += k
        finally:
            d.close()
        self.expect(2)
        return counted

    def close(self):
        try:
            self.cmd("QUIT", 2)
        except (FtpError, OSError):
            pass
        self.s.close()


def session(port, password, n, cwd):
    c = Client(port, n)
    c.login(password)
    c.cmd("TYPE I", 2)
    c.cmd("CWD " + cwd, 2)
    return c


# each kind of load: the directory its sessions work in
WORKDIR = {"small": "small", "list": "list", "race": "race", "rush": "rush"}


def run_client(kind, port, password, n, barrier, seconds, max_ops, tree):
    """One client's operations until the shared clock runs out; returns (count, errors).

    The bulk kinds (race, rush) count megabytes (1e6 bytes) moved before the clock ran out."""
    errors, c = [], None
    buf = bytearray(CHUNK)
    size = BULK_FILE_MIB << 20
    tag = secrets.token_hex(3)  # upload names of this run of this client
    src = open(os.path.join(os.path.dirname(tree), "race-source.bin"), "rb") if kind == "race" else None
    if kind != "login":
        try:
            c = session(port, password, n, WORKDIR[kind])
        except (FtpError, OSError) as e:
            errors.append(repr(e))
    barrier.wait(timeout=120)
    end = time.monotonic() + seconds
    count, i = 0, n * 7
    while time.monotonic() < end and count < max_ops:
        try:
            if kind == "login":
                c = Client(port, n)
                c.login(password)
                c.cmd("QUIT", 2)
                c.s.close()
                c = None
            else:
                if c is None:
                    c = session(port, password, n, WORKDIR[kind])
                if kind == "race":
                    i += 1
                    name = f"{tag}-{n:02d}-{i:05d}.bin"
                    moved = c.store(name, src, size, end)
                    local = os.path.join(tree, "race", name)
                    got = os.path.getsize(local)
                    os.remove(local)  # by the script, not the server: the next upload has room
                    if got != size:
                        raise FtpError(f"stored {got} of {size} bytes")
                    count += moved / 1e6
                    continue
                if kind == "rush":
                    i += 1
                    got, moved = c.retrieve(f"rush-{i % RUSH_FILES:02d}.bin", buf, end)
                    if got != size:
                        raise FtpError(f"short file: {got} bytes")
                    count += moved / 1e6
                    continue
                if kind == "small":
                    i += 1
                    got, _ = c.transfer(f"RETR f{i % SMALL_FILES:04d}", buf)
                    if got != 4096:
                        raise FtpError(f"short file: {got} bytes")
                else:
                    _, lines = c.transfer("LIST", buf)
                    if lines < LIST_ENTRIES:
                        raise FtpError(f"short listing: {lines} lines")
            if time.monotonic() <= end:
                count += 1
        except (FtpError, OSError) as e:
            errors.append(repr(e))
            if c is not None:
                c.s.close()
                c = None
            time.sleep(0.05)
    if c is not None:
        c.close()
    if src is not None:
        src.close()
    return count, errors


def worker(kind, port, password, n, barrier, seconds, max_ops, tree, results):
    try:
        count, errors = run_client(kind, port, password, n, barrier, seconds, max_ops, tree)
    except Exception as e:  # reported, never hidden
        count, errors = 0, [repr(e)]
        barrier.abort()
    results.put((count, len(errors), errors[:3]))


def split(total, parts):
    base, extra = divmod(total, parts)
    out, first = [], 0
    for p in range(parts):
        k = base + (1 if p < extra else 0)
        out.append((first, k))
        first += k
    return [x for x in out if x[1] > 0]


def load(kind, port, password, clients, seconds, tree, max_ops=1_000_000):
    """clients client processes at once; returns (operations (or MB) per second, errors, samples)."""
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(clients)
    results = ctx.Queue()
    ps = [ctx.Process(target=worker, args=(kind, port, password, n, barrier, seconds, max_ops, tree, results))
          for n in range(clients)]
    for p in ps:
        p.start()
    got = [results.get(timeout=seconds + 180) for _ in ps]
    for p in ps:
        p.join(30)
    total = sum(g[0] for g in got)
    errs = sum(g[1] for g in got)
    samples = [e for g in got for e in g[2]]
    return total / seconds, errs, samples


# idle sessions: each worker opens its share, then holds them until told to let go

async def hold_sessions(port, password, first, count, ready, release):
    conns, errors = [], []

    async def one(n):
        try:
            c = await asyncio.wait_for(Ctl.open(port, n), 30)
            await asyncio.wait_for(c.login(password), 30)
            conns.append(c)
        except (FtpError, OSError, asyncio.TimeoutError) as e:
            errors.append(repr(e))

    # a few logins in flight per process at a time, as in the logins load
    for i in range(0, count, 4):
        await asyncio.gather(*(one(first + j) for j in range(i, min(count, i + 4))))
    ready.wait()
    await asyncio.get_running_loop().run_in_executor(None, release.wait)
    # still served at the end: each session answers a NOOP (whatever its code)
    for c in conns:
        try:
            c.w.write(b"NOOP\r\n")
            await asyncio.wait_for(c.reply(), 30)
        except (FtpError, OSError, asyncio.TimeoutError) as e:
            errors.append("after idle: " + repr(e))
    for c in conns:
        c.w.close()
    return len(conns), errors


def holder(port, password, first, count, ready, release, results):
    try:
        n, errors = asyncio.run(hold_sessions(port, password, first, count, ready, release))
    except Exception as e:
        n, errors = 0, [repr(e)]
        ready.abort()
        release.abort()
    results.put((n, errors[:3], len(errors)))


def idle_memory(server, password, sessions, procs):
    """Resident memory per idle logged-in session, in KiB: (rss, pss, sessions held, errors, samples)."""
    time.sleep(0.5)
    rss0, pss0 = memory_kib(server.pid)
    ctx = multiprocessing.get_context("fork")
    shares = split(sessions, procs)
    ready, release = ctx.Barrier(len(shares) + 1), ctx.Barrier(len(shares) + 1)
    results = ctx.Queue()
    ps = [ctx.Process(target=holder, args=(server.port, password, first, k, ready, release, results))
          for first, k in shares]
    for p in ps:
        p.start()
    ready.wait(timeout=300)
    time.sleep(1.0)  # let forked session processes settle
    rss1, pss1 = memory_kib(server.pid)
    release.wait(timeout=60)
    got = [results.get(timeout=120) for _ in ps]
    for p in ps:
        p.join(30)
    held = sum(g[0] for g in got)
    errs = sum(g[2] for g in got)
    samples = [e for g in got for e in g[1]]
    per = max(held, 1)
    time.sleep(1.0)  # sessions end before the next run
    return (rss1 - rss0) / per, (pss1 - pss0) / per, held, errs, samples


# bulk transfers go through curl, a C client that is not the bottleneck

def curl_transfer(server, site, direction, tls):
    url = f"ftp://127.0.0.1:{server.port}/"
    args = ["curl", "-sS", "--user", f"{USER}:{site.password}", "-w", "%{size_download} %{size_upload} "
            "%{time_pretransfer} %{time_total}", "--max-time", "300"]
    if tls:
        args += ["--ssl-reqd", "-k"]
    if direction == "down":
        args += ["-o", "/dev/null", url + "big.bin"]
    else:
        args += ["-T", site.big_src, url + "up/big-up.bin"]
    site.clean_uploads()
    try:
        r = subprocess.run(args, capture_output=True, text=True)
        if r.returncode != 0:
            raise FtpError(f"curl {r.returncode}: {r.stderr.strip()}")
        down, up, pre, total = r.stdout.split()
        size = float(down) if direction == "down" else float(up)
        if int(size) != site.big_size:
            raise FtpError(f"moved {int(size)} of {site.big_size} bytes")
        if direction == "up":
            got = os.path.getsize(os.path.join(site.tree, "up", "big-up.bin"))
            if got != site.big_size:
                raise FtpError(f"stored {got} of {site.big_size} bytes")
    finally:
        site.clean_uploads()  # a failed upload leaves no file that the next server may not replace
    return size / (float(total) - float(pre)) / 1e6


# ---------------------------------------------------------------- a release race (davadezu only)

RELEASE_FILES, RELEASE_MIB, RELEASE_SESSIONS = 100, 4, 8


def release_race(site, base, binary, runs, notes):
    """8 sessions upload the 100 files of one release, once with its SFV into a section that checks
    and keeps race statistics and once into a section that does neither; seconds of each, median."""
    extra = ('section { path = "/rls-checked"; filecheck = on; racestats = on; };\n'
             'section { path = "/rls-plain"; filecheck = off; racestats = off; };\n'
             'filecheck { ext = "*"; prog = "NOCHECK"; };\n')
    src = os.path.join(base, "release-source.bin")
    with open(src, "wb") as f:
        f.write(os.urandom(RELEASE_MIB << 20))
    sfv = os.path.join(base, "release.sfv")
    with open(sfv, "w") as f:
        f.writelines(f"rel-{i:03d}.r00 00000000\r\n" for i in range(RELEASE_FILES))
    server = Davadezu(site, base, binary, extra, "davadezu-release")
    server.start()
    out = {}
    try:
        for kind in ("rls-checked", "rls-plain"):
            top = os.path.join(site.tree, kind)
            times = []
            for run in range(runs):
                rel = os.path.join(top, f"Rel-{run}")
                os.makedirs(rel)
                os.chmod(rel, 0o777)
                cwd = f"/{kind}/Rel-{run}"
                errors = []
                t0 = time.monotonic()
                if kind == "rls-checked":
                    c = session(server.port, site.password, 0, cwd)
                    with open(sfv, "rb") as f:
                        c.store("rel.sfv", f, os.path.getsize(sfv), float("inf"))
                    c.close()

                def racer(n):
                    try:
                        c = session(server.port, site.password, n + 1, cwd)
                        with open(src, "rb") as f:
                            for i in range(n, RELEASE_FILES, RELEASE_SESSIONS):
                                c.store(f"rel-{i:03d}.r00", f, RELEASE_MIB << 20, float("inf"))
                        c.close()
                    except (FtpError, OSError) as e:
                        errors.append(repr(e))

                threads = [threading.Thread(target=racer, args=(n,)) for n in range(RELEASE_SESSIONS)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                times.append(time.monotonic() - t0)
                if errors:
                    notes.append(f"release race in {kind}: {len(errors)} errors, e.g. {errors[:2]}")
            out[kind] = statistics.median(times)
            shutil.rmtree(top, ignore_errors=True)
    finally:
        server.stop()
    return out


# ---------------------------------------------------------------- the table


class Figure:
    def __init__(self, key, label, better, target=None):
        self.key, self.label, self.better, self.target = key, label, better, target


FIGURES = [
    Figure("down", "1 GiB download, plain (MB/s)", "high", 1.0),
    Figure("up", "1 GiB upload, plain (MB/s)", "high", 1.0),
    Figure("tlsdown", "1 GiB download, TLS (MB/s)", "high", 1.0),
    Figure("tlsup", "1 GiB upload, TLS (MB/s)", "high", 1.0),
    Figure("race16", f"race: 16 uploading {BULK_FILE_MIB} MiB files (MB/s)", "high", 1.0),
    Figure("rush16", f"rush: 16 downloading {BULK_FILE_MIB} MiB files (MB/s)", "high", 1.0),
    Figure("small16", "4 KiB files, 16 clients (files/s)", "high", 1.5),
    Figure("small64", "4 KiB files, 64 clients (files/s)", "high", 1.5),
    Figure("list16", "LIST of 1000 entries, 16 clients (/s)", "high", 1.5),
    Figure("logins16", "logins, 16 clients (/s)", "high", 5.0),
    Figure("memory", "memory per idle session (KiB RSS)", "low", 0.1),
    Figure("memorypss", "memory per idle session (KiB PSS)", "low", None),
    Figure("sessions", "sessions of 1000 held at once", "high", None),
]
GROUPS = {
    "bulk": ["down", "up"], "tls": ["tlsdown", "tlsup"], "race": ["race16"], "rush": ["rush16"],
    "small": ["small16", "small64"], "list": ["list16"], "logins": ["logins16"],
    "memory": ["memory", "memorypss", "sessions"],
}
# each multi-client load: its kind and its clients, one process each
LOADS = {"race16": ("race", 16), "rush16": ("rush", 16), "small16": ("small", 16), "small64": ("small", 64),
         "list16": ("list", 16), "logins16": ("login", 16)}


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def measure(server, site, keys, runs, seconds, notes):
    res = {}
    server.start()
    try:
        for key in keys:
            try:
                if key in ("down", "up", "tlsdown", "tlsup"):
                    vals = [curl_transfer(server, site, key.replace("tls", ""), key.startswith("tls"))
                            for _ in range(runs)]
                    res[key] = statistics.median(vals)
                elif key in LOADS:
                    kind, clients = LOADS[key]
                    # one more client process must not raise the figure
                    for p in (clients, clients + 1):
                        vals, errs, samples = [], 0, []
                        for _ in range(runs):
                            v, e, s = load(kind, server.port, site.password, p, seconds, site.tree)
                            site.clean_uploads()
                            vals.append(v)
                            errs += e
                            samples += s
                        med = statistics.median(vals)
                        res[key if p == clients else key + "+1"] = med
                        if errs:
                            notes.append(f"{server.name} {key} with {p} clients: {errs} errors, e.g. {samples[:2]}")
                        log(f"  {server.name} {key} {p} clients: {[round(v) for v in vals]} -> {med:.0f}")
                elif key == "memory":
                    outs = []
                    for _ in range(runs):
                        # a fresh server each run: a warm heap would hide what sessions take
                        server.stop()
                        server.start()
                        outs.append(idle_memory(server, site.password, 1000, 4))
                    res["memory"] = statistics.median(o[0] for o in outs)
                    res["memorypss"] = statistics.median(o[1] for o in outs)
                    res["sessions"] = min(o[2] for o in outs)
                    errs = sum(o[3] for o in outs)
                    if errs:
                        notes.append(f"{server.name} idle sessions: {errs} errors, e.g. {[s for o in outs for s in o[4]][:2]}")
                else:
                    continue
                if key in res:
                    log(f"  {server.name} {key}: {fmt(res[key])}")
            except Exception as e:  # a feature the server lacks shows as a dash with a note
                notes.append(f"{server.name} {key}: {e}")
                log(f"  {server.name} {key}: failed: {e}")
                if server.pid is None or comm(server.pid) is None:
                    server.stop()
                    server.start()
    finally:
        server.stop()
    return res


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    return f"{os.cpu_count()} CPUs ({subprocess.run(['nproc'], capture_output=True, text=True).stdout.strip()} " \
           f"online), {model}, {mem_kib / 1048576:.0f} GiB memory"


class Pinning:
    """The CPUs of the servers' process trees and of the load generator, for one pass over the loads."""

    def __init__(self, k, allowed):
        self.k = k
        if k is None:
            self.server = self.load = None
            self.label = f"every server and the load generator on all {len(allowed)} CPUs"
            return
        if not 0 < k < len(allowed):
            raise ValueError(f"--server-cpus {k}: this process may use {len(allowed)} CPUs, the load needs one")
        self.server, self.load = allowed[:k], allowed[k:]
        self.label = (f"each server's process tree on {k} CPU{'s' if k > 1 else ''} ({cpu_list(self.server)}), "
                      f"the load generator on {len(self.load)} ({cpu_list(self.load)})")


def cpu_list(cpus):
    """0,1,2,5 as 0-2,5."""
    out, i = [], 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        out.append(str(cpus[i]) if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(out)


def parse_pinnings(text, allowed):
    out = []
    for word in text.split(","):
        word = word.strip()
        if word == "all":
            out.append(Pinning(None, allowed))
        elif word.isdigit():
            out.append(Pinning(int(word), allowed))
        elif word:
            raise ValueError(f"--server-cpus: {word!r} is no number of CPUs, nor all")
    return out


def table(passes, names, keys):
    """passes: (Pinning, results by server) in order; one block of rows each, under its heading when pinned."""
    head = ["figure"] + names + [f"dz/{n}" for n in names[1:]] + ["target vs vsftpd"]
    blocks = []
    for pinning, results in passes:
        title = pinning.label if len(passes) > 1 or pinning.k is not None else None
        blocks.append((title, table_rows(results, names, keys)))
    widths = [max(len(r[i]) for _, rows in blocks for r in rows + [head]) for i in range(len(head))]

    def line(r):
        return "  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r)).rstrip()

    out = [line(head)]
    for title, rows in blocks:
        if title:
            out.append(title + ":")
        out += [line(r) for r in rows]
    return "\n".join(out)


def table_rows(results, names, keys):
    rows = []
    for f in FIGURES:
        if f.key not in keys:
            continue
        vals = [results.get(n, {}).get(f.key) for n in names]
        row = [f.label] + [fmt(v) for v in vals]
        dz = vals[0]
        for v in vals[1:]:
            row.append(fmt(dz / v) if isinstance(dz, (int, float)) and isinstance(v, (int, float)) and v else "-")
        if f.target is None:
            row.append("")
        else:
            row.append(("<= " if f.better == "low" else ">= ") + f"{f.target:g}")
        rows.append(row)
        if f.key in LOADS:
            kind, clients = LOADS[f.key]
            vals = [results.get(n, {}).get(f.key + "+1") for n in names]
            rows.append([f"  one client process more ({clients + 1})"] + [fmt(v) for v in vals] +
                        [""] * (len(names) - 1) + [""])
        if f.key == "list16" and "list16helpers" in results.get(names[0], {}):
            dz, helpers = results[names[0]]["list16helpers"]
            row = [f"  davadezu with num_list_helpers = {helpers}", fmt(dz)] + [""] * (len(names) - 1)
            for n in names[1:]:
                v = results.get(n, {}).get(f.key)
                row.append(fmt(dz / v) if isinstance(dz, (int, float)) and isinstance(v, (int, float)) and v else "-")
            rows.append(row + [""])
    return rows


LOGINS_NOTE = """The logins row compares the costs of password hashes more than the servers: the peers check a
system account, whose password is hashed with yescrypt, while davadezu's user file holds DES
crypt() hashes."""


def stats_work(binary):
    """davadezu's own statistics work, which no peer has: the top-ten rebuild over 10,000
    records (it runs inside the housekeeping pass, so it stalls the loop) and SITE TOPUP
    answered per second by one session, both in-process (bench/bench_stats.cpp)."""
    build = os.path.dirname(binary)
    prog = os.path.join(build, "bench", "bench_stats")
    if not os.path.exists(prog):
        sh("cmake", "--build", build, "--target", "bench_stats", stdout=subprocess.DEVNULL)
    out = subprocess.run([prog], capture_output=True, text=True, timeout=120)
    print("\ndavadezu's statistics work (in-process):")
    for line in out.stdout.splitlines():
        print("  " + line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", help="davadezu binary (default: build/davadezu, built when missing)")
    ap.add_argument("--servers", default="davadezu,vsftpd,pure-ftpd")
    ap.add_argument("--only", default=",".join([*GROUPS, "release"]), help="groups: " + ",".join([*GROUPS, "release"]))
    ap.add_argument("--server-cpus", default="all", metavar="K[,K...]",
                    help="pin each server's process tree to K CPUs and the load generator to the others; a list "
                    "runs every load once per entry, 'all' for no pinning (default: all)")
    ap.add_argument("--runs", type=int, default=3, help="runs per figure, the median is shown (at least 3)")
    ap.add_argument("--seconds", type=float, default=3.0, help="length of one run of a multi-client load")
    ap.add_argument("--big-mib", type=int, default=1024, help="size of the bulk file")
    ap.add_argument("--dz-conf", default="", help="more lines for davadezu's configuration (not for the table)")
    ap.add_argument("--serve", metavar="NAME", help="only start that server on its site and wait (for profiling)")
    ap.add_argument("--serve-seconds", type=float, default=600, help="how long --serve waits at most")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the peers need a system user and their own privileges")
    runs = max(3, args.runs)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit("stopped"))
    names = [n for n in args.servers.split(",") if n]
    groups = [g for g in args.only.split(",") if g]
    keys = [k for g in groups if g != "release" for k in GROUPS[g]]
    allowed = sorted(os.sched_getaffinity(0))
    try:
        pinnings = parse_pinnings(args.server_cpus, allowed)
    except ValueError as e:
        sys.exit(str(e))

    apt_install("vsftpd", "curl", "openssl", "passwd")
    base = tempfile.mkdtemp(prefix="davadezu-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    os.chmod(base, 0o755)
    site = None
    running = []  # a server that an interrupted run must still stop
    try:
        pure = unpack_pureftpd(base) if "pure-ftpd" in names else None
        site = Site(base, args.big_mib)
        binary = find_davadezu(args.bin)
        servers = {"davadezu": lambda: Davadezu(site, base, binary, args.dz_conf.replace("\\n", "\n")), "vsftpd": lambda: Vsftpd(site, base),
                   "pure-ftpd": lambda: PureFtpd(site, base, pure)}
        if args.serve:
            # pinned as the first entry of --server-cpus says
            os.sched_setaffinity(0, pinnings[0].load or allowed)
            Server.cpus = pinnings[0].server
            server = servers[args.serve]()
            running.append(server)
            server.start()
            print(f"{args.serve} pid {server.pid} on 127.0.0.1:{server.port}, user {USER}, password "
                  f"{site.password}, tree {site.tree}", flush=True)
            try:
                deadline = time.time() + args.serve_seconds
                while time.time() < deadline and comm(server.pid):
                    time.sleep(0.5)
            except KeyboardInterrupt:
                pass
            server.stop()
            return
        passes, notes = [], []
        for pinning in pinnings:
            log(pinning.label + ":")
            # the load generator (this process, its client processes, curl) inherits this
            os.sched_setaffinity(0, pinning.load or allowed)
            Server.cpus = pinning.server
            results, before = {}, len(notes)
            for n in names:
                log(f"{n}:")
                results[n] = measure(servers[n](), site, keys, runs, args.seconds, notes)
            if names and names[0] == "davadezu" and "list16" in keys:
                # listings run in helper processes, one by default: the same load with more of them
                helpers = max(2, len(pinning.server or allowed) * 2 // 3)
                log(f"davadezu with {helpers} list helpers:")
                more = measure(Davadezu(site, base, binary, f"num_list_helpers = {helpers};\n", "davadezu-helpers"),
                               site, ["list16"], runs, args.seconds, notes)
                if "list16" in more:
                    results["davadezu"]["list16helpers"] = (more["list16"], helpers)
            if pinning.k is not None:
                notes[before:] = [f"(server on {pinning.k} CPU{'s' if pinning.k > 1 else ''}) {n}"
                                  for n in notes[before:]]
            passes.append((pinning, results))
        os.sched_setaffinity(0, allowed)
        print(f"\n{time.strftime('%Y-%m-%d')}, {machine()}; loopback, median of {runs} runs, "
              f"{args.seconds:g} s per multi-client run\n")
        print(table(passes, names, keys))
        if "logins16" in keys:
            print("\n" + LOGINS_NOTE)
        if "release" in groups and "davadezu" in names:
            log("davadezu release race:")
            r = release_race(site, base, binary, runs, notes)
            print(f"\nrelease race (davadezu): {RELEASE_SESSIONS} sessions upload the {RELEASE_FILES} files of one "
                  f"release ({RELEASE_MIB} MiB each): with its SFV, checked and raced {r['rls-checked']:.2f} s, "
                  f"unchecked {r['rls-plain']:.2f} s ({r['rls-checked'] / r['rls-plain']:.2f}x; target 1.10x or less)")
        if notes:
            print("\nnotes:")
            for n in notes:
                print("  " + n)
        if "davadezu" in names:
            stats_work(binary)
    finally:
        for server in running:
            server.stop()
        if site is not None:
            site.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
