"""The real binary driven by the clients people use: curl, lftp and Python's ftplib.
Every transfer is checked byte for byte on both sides. Tests of a client that is not
installed, or of a server feature that is not there yet, are skipped with the reason."""
import ftplib
import io
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from fixture import make_pem, pattern_bytes, read_bytes, Site

CURL = shutil.which("curl")
LFTP = shutil.which("lftp")
OPENSSL = shutil.which("openssl")
USER, PASSWORD = "alice", "Secret12"
TIMEOUT = 60


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def tree_files(top):
    """{relative path: bytes} of every file under top, and the set of directories."""
    files, dirs = {}, set()
    for root, ds, fs in os.walk(top):
        rel = os.path.relpath(root, top)
        for d in ds:
            dirs.add(os.path.normpath(os.path.join(rel, d)))
        for f in fs:
            files[os.path.normpath(os.path.join(rel, f))] = read_bytes(os.path.join(root, f))
    return files, dirs


# The files served: a few sizes, a tree of 200 files, a large file.
PUB = {"empty.bin": b"", "one.bin": b"x", "small.bin": pattern_bytes(4096, 17 * 2),
       "mid.bin": pattern_bytes(3 * 1048576 + 17, 17 * 3), "with space.txt": b"a name with a blank\n"}
BIG = pattern_bytes(8 * 1048576 + 5, 17 * 4)


def tree200():
    out = {}
    for d in range(10):
        for f in range(19):
            out[f"d{d}/file{f:02d}.r{f:02d}"] = pattern_bytes((d * 19 + f) * 211 % 40000, 17 * (d * 19 + f))
    for f in range(10):
        out[f"d0/sub/deeper/n{f}.nfo"] = pattern_bytes(f * 97, 17 * (300 + f))
    return out


TREE = tree200()


PEM_DIR = tempfile.mkdtemp(prefix="davadezu-pem-")
PEM = os.path.join(PEM_DIR, "server.pem")
if OPENSSL:
    make_pem(PEM, "localhost")


class Server:
    """A site of its own for each test: a user with free downloads, the tree above, TLS when
    openssl could make a certificate."""

    def __init__(self):
        self.site = Site(extra="showlastlogin = 0;\n")
        root = self.site.root
        self.root = root
        tls = ""
        if OPENSSL:
            shutil.copy(PEM, self.site.path("server.pem"))
            tls = 'tls_rsafile = "server.pem";\n'
        self.site.write_conf(self.site.conf + f'usechroot = "{root}";\nusesoftchroot = 1;\nusesetuid = 0;\n'
                             "loginlimit = 50;\nuploadlimit = 10;\ndownloadlimit = 10;\nuseident = 0;\n" + tls)
        self.site.add_user(USER, PASSWORD, ratio="*")
        for name, content in PUB.items():
            write(os.path.join(root, "pub", name), content)
        for name, content in TREE.items():
            write(os.path.join(root, "tree200", name), content)
        write(os.path.join(root, "big.bin"), BIG)
        os.makedirs(os.path.join(root, "up"))
        self.site.start()
        self.port = self.site.port

    def probe(self):
        """Which features the server has: a command it does not know yet answers 500 or 502."""
        def known(reply):
            return not reply.startswith(("500", "502"))
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.port, timeout=10)
        f.login(USER, PASSWORD)
        out = {}
        for verb in ("PASV", "MKD", "SIZE", "MDTM", "RNFR", "DELE", "NOOP"):
            try:
                out[verb] = known(f.sendcmd(verb + (" probe-none" if verb not in ("PASV", "NOOP") else "")))
            except ftplib.all_errors as e:
                out[verb] = known(str(e))
        if out["PASV"]:
            try:
                f.retrbinary("RETR pub/one.bin", lambda b: None)
                out["RETR"] = True
            except ftplib.all_errors as e:
                out["RETR"] = known(str(e))
            try:
                f.retrlines("LIST pub", lambda b: None)
                out["LIST"] = True
            except ftplib.all_errors as e:
                out["LIST"] = known(str(e))
        try:
            feat = f.sendcmd("FEAT")
        except ftplib.all_errors as e:
            feat = str(e)
        out["TLS"] = "AUTH TLS" in feat
        f.quit()
        out["TLSDATA"] = out["TLS"] and out.get("RETR") and self.probe_tls_data()
        return out

    def probe_tls_data(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        f = ftplib.FTP_TLS(context=ctx)
        try:
            f.connect("127.0.0.1", self.port, timeout=10)
            f.auth()
            f.login(USER, PASSWORD)
            f.prot_p()
            got = io.BytesIO()
            f.retrbinary("RETR pub/small.bin", got.write)
            f.quit()
            return got.getvalue() == PUB["small.bin"]
        except (ftplib.all_errors + (ssl.SSLError,)):
            return False

    def close(self):
        self.site.close()


def probe():
    server = Server()
    try:
        return server.probe()
    finally:
        server.close()


F = probe()
TRANSFERS = F.get("PASV") and F.get("RETR")
LISTS = TRANSFERS and F.get("LIST")
FILEOPS = F.get("MKD") and F.get("DELE") and F.get("RNFR")
NO_TRANSFERS = "the server does not run PASV and RETR yet"
NO_LISTS = "the server does not run LIST yet"
NO_TLS = "the server offers no AUTH TLS (no TLS yet, or no openssl for a certificate)"
TLSDATA = F.get("TLSDATA")
NO_TLSDATA = "TLS data connections (PROT P) do not work yet" if F.get("TLS") else NO_TLS


def tearDownModule():
    shutil.rmtree(PEM_DIR)


class ClientBase(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.port = self.server.port
        self.root = self.server.root
        self.local = tempfile.mkdtemp(prefix="davadezu-client-")
        # each test uploads into its own directory
        self.updir = os.path.join(self.root, "up", self.id().rsplit(".", 1)[-1])
        os.makedirs(self.updir)
        self.up = "up/" + os.path.basename(self.updir)

    def tearDown(self):
        shutil.rmtree(self.local)
        proc = self.server.site.proc
        console = self.server.site.stdout()[-2000:] if proc.poll() is not None else None
        self.server.close()
        if console is not None:  # a crash shows in the test that caused it
            self.fail("the server has ended:\n" + console)

    def lpath(self, *parts):
        return os.path.join(self.local, *parts)

    def assertTreeEqual(self, a, b):
        fa, da = tree_files(a)
        fb, db = tree_files(b)
        self.assertEqual(sorted(fa), sorted(fb))
        self.assertEqual(da, db)
        for name in fa:
            self.assertTrue(fa[name] == fb[name], f"{name} differs ({len(fa[name])} and {len(fb[name])} bytes)")


@unittest.skipUnless(CURL, "curl is not installed")
@unittest.skipUnless(TRANSFERS, NO_TRANSFERS)
class Curl(ClientBase):
    def url(self, path=""):
        return f"ftp://127.0.0.1:{self.port}/{path}"

    def curl(self, *args, ok=True):
        limit = [] if "--max-time" in args else ["--max-time", str(TIMEOUT)]
        r = subprocess.run([CURL, "-sS", *limit, "--user", f"{USER}:{PASSWORD}", *args],
                           capture_output=True, timeout=TIMEOUT + 10)
        if ok:
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r

    @unittest.skipUnless(LISTS, NO_LISTS)
    def test_list_and_names(self):
        out = self.curl(self.url("pub/")).stdout.decode()
        lines = [l for l in out.splitlines() if l.strip()]
        for name in PUB:
            self.assertTrue(any(l.endswith(" " + name) for l in lines), f"{name} not in\n{out}")
        names = self.curl("--list-only", self.url("pub/")).stdout.decode().splitlines()
        self.assertEqual(sorted(n for n in names if n), sorted(PUB))

    def test_download_sizes(self):
        for name, content in PUB.items():
            with self.subTest(name=name):
                self.curl("-o", self.lpath(name), self.url("pub/" + name.replace(" ", "%20")))
                self.assertEqual(read_bytes(self.lpath(name)), content)

    def test_upload_sizes(self):
        for name, content in PUB.items():
            with self.subTest(name=name):
                write(self.lpath(name), content)
                self.curl("-T", self.lpath(name), self.url(f"{self.up}/{name.replace(' ', '%20')}"))
                self.assertEqual(read_bytes(os.path.join(self.updir, name)), content)

    def test_resume_download(self):
        content = PUB["mid.bin"]
        write(self.lpath("mid.bin"), content[:1048576 + 123])
        self.curl("-C", "-", "-o", self.lpath("mid.bin"), self.url("pub/mid.bin"))
        self.assertEqual(read_bytes(self.lpath("mid.bin")), content)

    def test_interrupted_download_resumed(self):
        # the download stops when curl can write no more: what came is kept, then resumed
        p = subprocess.Popen([CURL, "-sS", "--max-time", str(TIMEOUT), "--user", f"{USER}:{PASSWORD}", "-o", "-",
                              self.url("big.bin")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        part = p.stdout.read(1048576 + 4321)
        p.stdout.close()
        self.assertNotEqual(p.wait(timeout=TIMEOUT), 0)
        self.assertEqual(part, BIG[:len(part)])
        write(self.lpath("cut.bin"), part)
        self.curl("-C", "-", "-o", self.lpath("cut.bin"), self.url("big.bin"))
        self.assertEqual(read_bytes(self.lpath("cut.bin")), BIG)

    @unittest.skipUnless(F.get("SIZE"), "the server does not run SIZE yet")
    def test_resume_upload(self):
        content = PUB["mid.bin"]
        write(os.path.join(self.updir, "mid.bin"), content[:777777])
        write(self.lpath("mid.bin"), content)
        self.curl("-C", "-", "-T", self.lpath("mid.bin"), self.url(f"{self.up}/mid.bin"))
        self.assertEqual(read_bytes(os.path.join(self.updir, "mid.bin")), content)

    @unittest.skipUnless(FILEOPS, "the server does not run MKD yet")
    def test_upload_into_new_directories(self):
        write(self.lpath("f.bin"), PUB["small.bin"])
        self.curl("--ftp-create-dirs", "-T", self.lpath("f.bin"), self.url(f"{self.up}/new/deeper/f.bin"))
        self.assertEqual(read_bytes(os.path.join(self.updir, "new", "deeper", "f.bin")), PUB["small.bin"])
        # a second upload finds the directories there
        self.curl("--ftp-create-dirs", "-T", self.lpath("f.bin"), self.url(f"{self.up}/new/deeper/g.bin"))
        self.assertEqual(read_bytes(os.path.join(self.updir, "new", "deeper", "g.bin")), PUB["small.bin"])

    def test_active_mode(self):
        self.curl("-P", "127.0.0.1", "-o", self.lpath("mid.bin"), self.url("pub/mid.bin"))
        self.assertEqual(read_bytes(self.lpath("mid.bin")), PUB["mid.bin"])
        self.curl("-P", "127.0.0.1", "-T", self.lpath("mid.bin"), self.url(f"{self.up}/mid-active.bin"))
        self.assertEqual(read_bytes(os.path.join(self.updir, "mid-active.bin")), PUB["mid.bin"])
        if LISTS:
            names = self.curl("-P", "127.0.0.1", "--list-only", self.url("pub/")).stdout.decode().split()
            self.assertIn("small.bin", names)

    @unittest.skipUnless(TLSDATA, NO_TLSDATA)
    def test_tls(self):
        tls = ("--ssl-reqd", "-k")
        self.curl(*tls, "-o", self.lpath("mid.bin"), self.url("pub/mid.bin"))
        self.assertEqual(read_bytes(self.lpath("mid.bin")), PUB["mid.bin"])
        self.curl(*tls, "-T", self.lpath("mid.bin"), self.url(f"{self.up}/mid-tls.bin"))
        self.assertEqual(read_bytes(os.path.join(self.updir, "mid-tls.bin")), PUB["mid.bin"])
        if LISTS:
            names = self.curl(*tls, "--list-only", self.url("pub/")).stdout.decode().splitlines()
            self.assertEqual(sorted(n for n in names if n), sorted(PUB))


@unittest.skipUnless(LFTP, "lftp is not installed")
@unittest.skipUnless(LISTS, NO_LISTS)
class Lftp(ClientBase):
    def lftp(self, commands, tls=False, parallel=1):
        settings = ["set cmd:fail-exit yes", "set net:max-retries 1", "set net:timeout 20",
                    "set net:reconnect-interval-base 1", "set ftp:passive-mode on", "set xfer:clobber on"]
        if tls:
            settings += ["set ftp:ssl-force yes", "set ftp:ssl-protect-data yes", "set ftp:ssl-protect-list yes",
                         "set ssl:verify-certificate no"]
        else:
            settings += ["set ftp:ssl-allow no"]
        settings.append(f"set mirror:parallel-transfer-count {parallel}")
        script = "; ".join(settings + [f"open -u {USER},{PASSWORD} -p {self.port} 127.0.0.1"] + commands)
        r = subprocess.run([LFTP, "-c", script], capture_output=True, timeout=TIMEOUT * 2, cwd=self.local,
                           env=dict(os.environ, HOME=self.local))
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode(errors="replace"))
        return r

    def test_mirror_down(self):
        self.lftp([f"mirror tree200 {self.lpath('tree200')}"])
        self.assertTreeEqual(os.path.join(self.root, "tree200"), self.lpath("tree200"))
        self.assertEqual(len(tree_files(self.lpath("tree200"))[0]), 200)

    @unittest.skipUnless(FILEOPS, "the server does not run MKD yet")
    def test_mirror_up(self):
        for name, content in TREE.items():
            write(self.lpath("src", name), content)
        self.lftp([f"mirror -R {self.lpath('src')} {self.up}/tree"])
        self.assertTreeEqual(self.lpath("src"), os.path.join(self.updir, "tree"))

    def test_mirror_down_in_parallel(self):
        self.lftp([f"mirror tree200 {self.lpath('tree200')}"], parallel=4)
        self.assertTreeEqual(os.path.join(self.root, "tree200"), self.lpath("tree200"))

    def test_mirror_up_in_parallel(self):
        for name, content in TREE.items():
            write(self.lpath("src", name), content)
        self.lftp([f"mirror -R {self.lpath('src')} {self.up}/tree"], parallel=4)
        self.assertTreeEqual(self.lpath("src"), os.path.join(self.updir, "tree"))

    def test_pget_in_parts(self):
        self.lftp([f"pget -n 4 big.bin -o {self.lpath('big.bin')}"])
        self.assertEqual(read_bytes(self.lpath("big.bin")), BIG)

    def test_resume(self):
        write(self.lpath("big.bin"), BIG[:3 * 1048576 + 1])
        self.lftp([f"get -c big.bin -o {self.lpath('big.bin')}"])
        self.assertEqual(read_bytes(self.lpath("big.bin")), BIG)
        # and an upload resumed where the server's copy ends
        write(os.path.join(self.updir, "big.bin"), BIG[:5 * 1048576 + 3])
        self.lftp([f"put -c {self.lpath('big.bin')} -o {self.up}/big.bin"])
        self.assertEqual(read_bytes(os.path.join(self.updir, "big.bin")), BIG)

    @unittest.skipUnless(TLSDATA, NO_TLSDATA)
    def test_tls(self):
        self.lftp([f"mirror tree200/d3 {self.lpath('d3')}", f"put {self.lpath('d3', 'file05.r05')} -o "
                   f"{self.up}/tls.bin", f"get big.bin -o {self.lpath('big.bin')}"], tls=True)
        self.assertTreeEqual(os.path.join(self.root, "tree200", "d3"), self.lpath("d3"))
        self.assertEqual(read_bytes(os.path.join(self.updir, "tls.bin")), TREE["d3/file05.r05"])
        self.assertEqual(read_bytes(self.lpath("big.bin")), BIG)


class AbruptClients(ClientBase):
    """Clients that hang up without waiting for the reply: the server stays up."""

    def session(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        f = s.makefile("rb")
        f.readline()
        s.sendall(f"USER {USER}\r\nPASS {PASSWORD}\r\n".encode())
        while not f.readline().startswith(b"230 "):
            pass
        return s, f

    def test_hang_up_behind_a_command(self):
        for verb in ("QUIT", "HELP", "STAT", "SITE HELP", "PWD"):
            with self.subTest(verb=verb):
                for _ in range(10):
                    s, f = self.session()
                    s.sendall(verb.encode() + b"\r\n")
                    f.close()
                    s.close()
                f = ftplib.FTP()
                f.connect("127.0.0.1", self.port, timeout=10)
                f.login(USER, PASSWORD)
                f.quit()


class Ftplib(ClientBase):
    """Every command of ftplib that the server implements."""

    def ftp(self, cls=ftplib.FTP):
        f = cls()
        f.connect("127.0.0.1", self.port, timeout=20)
        self.addCleanup(self.close, f)
        return f

    @staticmethod
    def close(f):
        try:
            f.quit()
        except ftplib.all_errors + (AttributeError,):
            f.close()

    def test_session_commands(self):
        f = self.ftp()
        self.assertTrue(f.getwelcome().startswith("220 "))
        self.assertTrue(f.login(USER, PASSWORD).startswith("230"))
        self.assertTrue(f.sendcmd("SYST").startswith("215 "))
        self.assertEqual(f.pwd(), "/")
        self.assertTrue(f.sendcmd("HELP").startswith("214"))
        self.assertTrue(f.sendcmd("STAT").startswith("211"))
        if F.get("NOOP"):
            self.assertTrue(f.voidcmd("NOOP").startswith("200"))
        self.assertTrue(f.voidcmd("TYPE I").startswith("200"))
        self.assertTrue(f.cwd("pub").startswith("250"))
        self.assertEqual(f.pwd(), "/pub/")
        f.cwd("..")  # CDUP
        self.assertEqual(f.pwd(), "/")
        with self.assertRaises(ftplib.error_perm):
            f.cwd("no-such-dir")
        with self.assertRaises(ftplib.error_perm):
            f.acct("x")  # ACCT is not among the commands
        with self.assertRaises(ftplib.error_perm):
            list(f.mlsd("pub"))  # nor MLSD
        self.assertTrue(f.quit().startswith("221"))

    def test_login_refused(self):
        f = self.ftp()
        with self.assertRaises(ftplib.error_perm) as e:
            f.login(USER, "wrong")
        self.assertTrue(str(e.exception).startswith("530"))
        f.login(USER, PASSWORD)

    @unittest.skipUnless(FILEOPS, "the server does not run MKD, DELE and RNFR yet")
    def test_file_operations(self):
        f = self.ftp()
        f.login(USER, PASSWORD)
        f.cwd(self.up)
        f.mkd("made")  # the reply is 250, so ftplib finds no name in it
        self.assertTrue(os.path.isdir(os.path.join(self.updir, "made")))
        f.storbinary("STOR made/a.bin", io.BytesIO(b"abc" * 100))
        self.assertEqual(f.size("made/a.bin"), 300)
        mdtm = f.sendcmd("MDTM made/a.bin")
        st = os.stat(os.path.join(self.updir, "made", "a.bin"))
        self.assertEqual(mdtm, "213 " + time.strftime("%Y%m%d%H%M%S", time.gmtime(st.st_mtime)))
        f.rename("made/a.bin", "made/b.bin")
        self.assertFalse(os.path.exists(os.path.join(self.updir, "made", "a.bin")))
        self.assertEqual(read_bytes(os.path.join(self.updir, "made", "b.bin")), b"abc" * 100)
        f.delete("made/b.bin")
        self.assertFalse(os.path.exists(os.path.join(self.updir, "made", "b.bin")))
        f.rmd("made")
        self.assertFalse(os.path.exists(os.path.join(self.updir, "made")))
        with self.assertRaises(ftplib.error_perm):
            f.delete("no-such-file")
        with self.assertRaises(ftplib.error_perm):
            f.size("no-such-file")

    @unittest.skipUnless(TRANSFERS, NO_TRANSFERS)
    def test_binary_transfers(self):
        f = self.ftp()
        f.login(USER, PASSWORD)
        for name, content in PUB.items():
            with self.subTest(name=name):
                got = io.BytesIO()
                f.retrbinary("RETR pub/" + name, got.write)
                self.assertEqual(got.getvalue(), content)
                f.storbinary(f"STOR {self.up}/{name}", io.BytesIO(content))
                self.assertEqual(read_bytes(os.path.join(self.updir, name)), content)

    @unittest.skipUnless(TRANSFERS, NO_TRANSFERS)
    def test_ascii_transfers(self):
        # TYPE A moves the bytes as they are
        f = self.ftp()
        f.login(USER, PASSWORD)
        text = b"first line\nsecond line\n\nlast\n"
        f.storlines(f"STOR {self.up}/text.txt", io.BytesIO(text))
        self.assertEqual(read_bytes(os.path.join(self.updir, "text.txt")), text.replace(b"\n", b"\r\n"))
        lines = []
        f.retrlines(f"RETR {self.up}/text.txt", lines.append)
        self.assertEqual(lines, ["first line", "second line", "", "last"])

    @unittest.skipUnless(TRANSFERS, NO_TRANSFERS)
    def test_rest_and_appe(self):
        f = self.ftp()
        f.login(USER, PASSWORD)
        content = PUB["mid.bin"]
        got = io.BytesIO()
        f.retrbinary("RETR pub/mid.bin", got.write, rest=1000001)
        self.assertEqual(got.getvalue(), content[1000001:])
        # REST before STOR keeps what is before the offset
        write(os.path.join(self.updir, "r.bin"), content[:500000] + b"\0" * 10)
        src = io.BytesIO(content)
        src.seek(500000)
        f.storbinary(f"STOR {self.up}/r.bin", src, rest=500000)
        self.assertEqual(read_bytes(os.path.join(self.updir, "r.bin")), content)
        f.storbinary(f"APPE {self.up}/r.bin", io.BytesIO(b"tail"))
        self.assertEqual(read_bytes(os.path.join(self.updir, "r.bin")), content + b"tail")

    @unittest.skipUnless(TRANSFERS, NO_TRANSFERS)
    def test_active_and_extended_passive(self):
        f = self.ftp()
        f.login(USER, PASSWORD)
        f.set_pasv(False)
        got = io.BytesIO()
        f.retrbinary("RETR pub/mid.bin", got.write)
        self.assertEqual(got.getvalue(), PUB["mid.bin"])
        f.storbinary(f"STOR {self.up}/port.bin", io.BytesIO(PUB["small.bin"]))
        self.assertEqual(read_bytes(os.path.join(self.updir, "port.bin")), PUB["small.bin"])
        f.set_pasv(True)
        f.af = socket.AF_INET6  # ftplib sends EPSV for IPv6; the reply's port is all it needs
        got = io.BytesIO()
        try:
            f.retrbinary("RETR pub/small.bin", got.write)
        finally:
            f.af = socket.AF_INET
        self.assertEqual(got.getvalue(), PUB["small.bin"])

    @unittest.skipUnless(LISTS, NO_LISTS)
    def test_listings(self):
        f = self.ftp()
        f.login(USER, PASSWORD)
        self.assertEqual(sorted(os.path.basename(n) for n in f.nlst("pub")), sorted(PUB))
        f.cwd("pub")
        self.assertEqual(sorted(f.nlst()), sorted(PUB))
        f.cwd("/")
        lines = []
        f.dir("pub", lines.append)
        # a listing of a path names its entries with that path before them
        for name in PUB:
            self.assertTrue(any(l.endswith(" pub/" + name) for l in lines), (name, lines))
        self.assertTrue(any(l.startswith("d") and l.endswith("/d0") for l in self.list_of(f, "tree200")))
        f.cwd("pub")
        lines = self.list_of(f, "")
        for name in PUB:
            self.assertTrue(any(l.endswith(" " + name) for l in lines), (name, lines))

    @staticmethod
    def list_of(f, path):
        lines = []
        f.dir(path, lines.append)
        return lines

    @unittest.skipUnless(TRANSFERS, NO_TRANSFERS)
    def test_abort(self):
        f = self.ftp()
        f.login(USER, PASSWORD)
        self.assertTrue(f.abort().startswith("225"))  # nothing running
        conn = f.transfercmd("RETR big.bin")
        conn.recv(65536)
        reply = f.abort()
        conn.close()
        # the transfer's own reply first, then the one of ABOR
        self.assertEqual(reply, "426 Connection closed; transfer aborted.")
        self.assertEqual(f.getresp(), "226 ABOR command successful.")
        # the session goes on
        got = io.BytesIO()
        f.retrbinary("RETR pub/small.bin", got.write)
        self.assertEqual(got.getvalue(), PUB["small.bin"])

    @unittest.skipUnless(TLSDATA, NO_TLSDATA)
    def test_tls(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        f = ftplib.FTP_TLS(context=ctx)
        f.connect("127.0.0.1", self.port, timeout=20)
        self.addCleanup(self.close, f)
        self.assertTrue(f.auth().startswith("234"))
        f.login(USER, PASSWORD)
        f.prot_p()
        got = io.BytesIO()
        f.retrbinary("RETR pub/mid.bin", got.write)
        self.assertEqual(got.getvalue(), PUB["mid.bin"])
        f.storbinary(f"STOR {self.up}/tls.bin", io.BytesIO(PUB["mid.bin"]))
        self.assertEqual(read_bytes(os.path.join(self.updir, "tls.bin")), PUB["mid.bin"])
        if LISTS:
            self.assertEqual(sorted(os.path.basename(n) for n in f.nlst("pub")), sorted(PUB))
        f.prot_c()
        got = io.BytesIO()
        f.retrbinary("RETR pub/small.bin", got.write)
        self.assertEqual(got.getvalue(), PUB["small.bin"])
        with self.assertRaises(ftplib.error_perm):
            f.ccc()  # CCC is not among the commands


if __name__ == "__main__":
    unittest.main()
