"""TLS on data connections (PROT P) of the real binary: Python's ftplib, curl and lftp move files
byte for byte through PASV, EPSV and PORT; CCSN makes the server the TLS client; plain bytes on a
PROT P data connection end the transfer with a reply and the session goes on."""
import ftplib
import io
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from fixture import make_pem, pattern_bytes, read_bytes, Site, tls_client_context

CURL = shutil.which("curl")
LFTP = shutil.which("lftp")
OPENSSL = shutil.which("openssl")
USER, PASSWORD = "alice", "Secret12"
MIB = 1048576
SIZES = {"zero.bin": 0, "one.bin": 1, "mib.bin": MIB, "big.bin": 20 * MIB}


def server_context(pem, tickets=0):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem)
    ctx.num_tickets = tickets
    return ctx


@unittest.skipUnless(OPENSSL, "openssl is not installed")
class TlsData(unittest.TestCase):
    """One site for the class: the server's certificate is also the only one it trusts as TLS client."""

    @classmethod
    def setUpClass(cls):
        cls.pemdir = tempfile.mkdtemp(prefix="davadezu-pem-")
        cls.pem = os.path.join(cls.pemdir, "server.pem")
        cls.stranger = os.path.join(cls.pemdir, "stranger.pem")
        make_pem(cls.pem, "localhost")
        make_pem(cls.stranger, "stranger")
        cls.files = {name: pattern_bytes(n, 17 * (i + 1)) for i, (name, n) in enumerate(SIZES.items())}
        site = cls.site = Site(extra="showlastlogin = 0;\n")
        site.write_conf(site.conf + f'usechroot = "{site.root}";\nusesoftchroot = 1;\nusesetuid = 0;\n'
                        "loginlimit = 50;\nuploadlimit = 10;\ndownloadlimit = 10;\nuseident = 0;\n"
                        'tls_rsafile = "server.pem";\n')
        shutil.copy(cls.pem, site.path("server.pem"))
        site.add_user(USER, PASSWORD, ratio="*")
        os.makedirs(os.path.join(site.root, "pub"))
        os.makedirs(os.path.join(site.root, "up"))
        for name, data in cls.files.items():
            with open(os.path.join(site.root, "pub", name), "wb") as f:
                f.write(data)
        site.start(env={"SSL_CERT_FILE": cls.pem, "SSL_CERT_DIR": cls.pemdir})
        cls.port = site.port
        cls.local = tempfile.mkdtemp(prefix="davadezu-local-")

    @classmethod
    def tearDownClass(cls):
        cls.site.close()
        shutil.rmtree(cls.pemdir)
        shutil.rmtree(cls.local)

    def setUp(self):
        self.open = []

    def tearDown(self):
        for f in self.open:
            try:
                f.close()
            except OSError:
                pass

    def remote(self, *parts):
        return os.path.join(self.site.root, *parts)

    def upload_name(self, tag):
        return f"{self._testMethodName}-{tag}"

    def ftp(self, prot_p=True):
        f = ftplib.FTP_TLS(context=tls_client_context(), timeout=30)
        self.open.append(f)
        f.connect("127.0.0.1", self.port)
        f.login(USER, PASSWORD)
        if prot_p:
            f.prot_p()
        return f

    def final(self, f):
        """Reads replies up to the first that is not a preliminary 1xx one."""
        while True:
            line = f.getmultiline()
            if not line.startswith("1"):
                return line

    def listing(self, f, cmd):
        lines = []
        f.retrlines(cmd, lines.append)
        return lines

    # ---- ftplib ----

    def test_ftplib_retr_stor_both_ways(self):
        for pasv in (True, False):
            f = self.ftp()
            f.set_pasv(pasv)
            for name, data in self.files.items():
                if not pasv and len(data) > MIB:
                    continue  # the large file once is enough
                with self.subTest(pasv=pasv, name=name):
                    got = io.BytesIO()
                    self.assertTrue(f.retrbinary("RETR pub/" + name, got.write).startswith("226"))
                    self.assertEqual(got.getvalue(), data)
                    up = self.upload_name(f"{int(pasv)}-{name}")
                    self.assertTrue(f.storbinary("STOR up/" + up, io.BytesIO(data)).startswith("226"))
                    self.assertEqual(read_bytes(self.remote("up", up)), data)
            self.assertTrue(f.quit().startswith("221"))

    def test_ftplib_listings_are_the_plain_ones(self):
        f = self.ftp()
        secure = {cmd: self.listing(f, cmd) for cmd in ("LIST pub", "NLST pub", "LIST -la /pub/mib.bin")}
        f.prot_c()
        for cmd, lines in secure.items():
            with self.subTest(cmd):
                self.assertEqual(lines, self.listing(f, cmd))
        self.assertEqual(sorted(os.path.basename(n) for n in secure["NLST pub"]), sorted(self.files))
        self.assertIn("mib.bin", secure["LIST -la /pub/mib.bin"][0])

    def test_epsv_and_a_handshake_before_the_command(self):
        """Clients that secure the passive connection before sending the transfer command."""
        f = self.ftp()
        data = self.files["mib.bin"]
        for verb in ("EPSV", "PASV"):
            with self.subTest(verb):
                reply = f.sendcmd(verb)
                if verb == "EPSV":
                    port = int(re.search(r"\(\|\|\|(\d+)\|\)", reply).group(1))
                else:
                    port = ftplib.parse227(reply)[1]
                ds = socket.create_connection(("127.0.0.1", port), timeout=10)
                ds = tls_client_context().wrap_socket(ds)  # the server answers the hello at once
                self.assertTrue(f.sendcmd("TYPE I").startswith("200"))
                self.assertTrue(f.sendcmd("SIZE pub/mib.bin").startswith("213"))
                f.putcmd("RETR pub/mib.bin")
                self.assertTrue(f.getresp().startswith("150"))
                got = b""
                while chunk := ds.recv(65536):
                    got += chunk
                ds.close()
                self.assertEqual(got, data)
                self.assertTrue(self.final(f).startswith("226"))

    # ---- data connections that no command takes ----

    def test_a_data_connection_no_command_takes_closes_quietly(self):
        def secure_then_close(ds):
            tls_client_context().wrap_socket(ds).close()

        def mlsd_then_close(ds, f):
            # what ftplib's mlsd() does: a command the server does not know, then the close
            self.assertEqual(f.sendcmd("NOOP"), "200 NOOP command successful.")
            with self.assertRaises(ftplib.error_perm) as e:
                f.sendcmd("MLSD")
            self.assertEqual(str(e.exception), "500 'MLSD': command not understood.")
            ds.close()

        cases = [("prot p, unknown command, plain close", True, mlsd_then_close),
                 ("prot p, handshake, close", True, lambda ds, f: secure_then_close(ds)),
                 ("prot c, close", False, lambda ds, f: ds.close())]
        for name, prot_p, use in cases:
            with self.subTest(name):
                f = self.ftp(prot_p)
                port = ftplib.parse227(f.sendcmd("PASV"))[1]
                use(socket.create_connection(("127.0.0.1", port), timeout=10), f)
                time.sleep(0.3)  # a stray reply would be read as the next command's
                self.assertEqual(f.sendcmd("NOOP"), "200 NOOP command successful.")
                self.assertEqual(f.sendcmd("TYPE I"), "200 Type set to I.")
                f.putcmd("LIST")
                if prot_p:  # the failed connection is gone
                    self.assertEqual(self.final(f), "425 Can't build data connection: Issue PASV or PORT first")
                else:  # the closed one is found closed (with or without a 150 first), and the command answered
                    self.assertEqual(self.final(f), "426 Connection closed; transfer aborted.")
                self.assertEqual(f.sendcmd("NOOP"), "200 NOOP command successful.")
        # Active mode: PORT without a transfer command connects nowhere and owes nothing.
        f = self.ftp()
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            p = listener.getsockname()[1]
            self.assertTrue(f.sendcmd(f"PORT 127,0,0,1,{p >> 8},{p & 255}").startswith("200"))
            time.sleep(0.3)
            self.assertEqual(f.sendcmd("NOOP"), "200 NOOP command successful.")

    # ---- plain bytes where TLS belongs ----

    def plain_data(self, verb, path, send):
        f = self.ftp()
        port = ftplib.parse227(f.sendcmd("PASV"))[1]
        ds = socket.create_connection(("127.0.0.1", port), timeout=10)
        f.putcmd(f"{verb} {path}")
        time.sleep(0.3)  # the command waits for the connection when its plain bytes come
        ds.sendall(send)
        self.assertEqual(self.final(f), "500 Secure DATA channel failed.")
        got = b""
        ds.settimeout(10)
        try:
            while chunk := ds.recv(65536):
                got += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        ds.close()
        return f, got

    def test_plain_upload_on_prot_p_fails_with_a_reply(self):
        up = self.remote("up", "plain.bin")
        with open(up, "wb") as out:
            out.write(b"kept contents")
        f, _ = self.plain_data("STOR", "up/plain.bin", b"plain text upload\r\n" * 50)
        # Nothing plain reached the file, and its old contents stay.
        self.assertEqual(read_bytes(up), b"kept contents")
        # The session goes on: a secured transfer works.
        got = io.BytesIO()
        self.assertTrue(f.retrbinary("RETR pub/one.bin", got.write).startswith("226"))
        self.assertEqual(got.getvalue(), self.files["one.bin"])

    def test_plain_client_on_prot_p_download_gets_no_file_bytes(self):
        data = self.files["mib.bin"]
        f, got = self.plain_data("RETR", "pub/mib.bin", b"GET / HTTP/1.0\r\n\r\n")
        self.assertNotIn(data[:64], got)
        self.assertLess(len(got), 1024)  # at most a TLS alert
        names = self.listing(f, "NLST pub")
        self.assertEqual(sorted(os.path.basename(n) for n in names), sorted(self.files))

    # ---- CCSN and SSCN: the server is the TLS client ----

    def ccsn_retr(self, f, path, pem, active=False, tickets=0):
        """RETR with the test as TLS server on the data connection; the bytes, or the SSL error."""
        if active:
            lst = socket.create_server(("127.0.0.1", 0))
            p = lst.getsockname()[1]
            self.assertTrue(f.sendcmd(f"PORT 127,0,0,1,{p >> 8},{p & 255}").startswith("200"))
            f.putcmd("RETR " + path)
            lst.settimeout(10)
            ds, _ = lst.accept()
            lst.close()
        else:
            port = ftplib.parse227(f.sendcmd("PASV"))[1]
            ds = socket.create_connection(("127.0.0.1", port), timeout=10)
            f.putcmd("RETR " + path)
        try:
            s = server_context(pem, tickets).wrap_socket(ds, server_side=True)
        except (ssl.SSLError, OSError) as e:
            ds.close()
            return e
        got = b""
        while chunk := s.recv(65536):
            got += chunk
        s.close()
        return got

    def test_ccsn_download_upload_and_listing(self):
        data = self.files["mib.bin"]
        for verb in ("CCSN", "SSCN"):
            f = self.ftp()
            self.assertEqual(f.sendcmd(verb + " ON"), "200 Client Mode")
            for active in (False, True):
                with self.subTest(verb=verb, active=active):
                    self.assertEqual(self.ccsn_retr(f, "pub/mib.bin", self.pem, active), data)
                    self.assertEqual(self.final(f), "226 Transfer complete.")
            with self.subTest(verb=verb, what="STOR"):
                port = ftplib.parse227(f.sendcmd("PASV"))[1]
                ds = socket.create_connection(("127.0.0.1", port), timeout=10)
                up = self.upload_name(verb)
                f.putcmd("STOR up/" + up)
                s = server_context(self.pem).wrap_socket(ds, server_side=True)
                self.assertIn("+" + verb, f.getresp())
                s.sendall(data)
                s.unwrap()
                s.close()
                self.assertEqual(self.final(f), "226 Transfer complete.")
                self.assertEqual(read_bytes(self.remote("up", up)), data)
            with self.subTest(verb=verb, what="LIST"):
                # A listing keeps the server as TLS server.
                names = self.listing(f, "NLST pub")
                self.assertEqual(sorted(os.path.basename(n) for n in names), sorted(self.files))

    def test_ccsn_download_whole_when_the_peer_sends_session_tickets(self):
        # The peer's tickets reach the server, which never reads on a download,
        # around the time it closes: the end of the file must still arrive.
        data = self.files["mib.bin"]
        f = self.ftp()
        self.assertEqual(f.sendcmd("CCSN ON"), "200 Client Mode")
        for i in range(6):
            with self.subTest(run=i):
                self.assertEqual(self.ccsn_retr(f, "pub/mib.bin", self.pem, i % 2 == 1, tickets=2), data)
                self.assertEqual(self.final(f), "226 Transfer complete.")

    def test_ccsn_refuses_a_certificate_it_does_not_trust(self):
        f = self.ftp()
        f.sendcmd("CCSN ON")
        got = self.ccsn_retr(f, "pub/mib.bin", self.stranger)
        self.assertNotEqual(got, self.files["mib.bin"])
        self.assertEqual(self.final(f), "500 Secure DATA channel failed.")
        self.assertEqual(f.sendcmd("CCSN OFF"), "200 Server Mode")
        got = io.BytesIO()
        self.assertTrue(f.retrbinary("RETR pub/one.bin", got.write).startswith("226"))
        self.assertEqual(got.getvalue(), self.files["one.bin"])

    # ---- curl ----

    @unittest.skipUnless(CURL, "curl is not installed")
    def test_curl_download_and_upload(self):
        url = f"ftp://127.0.0.1:{self.port}/"
        base = ["curl", "-sS", "--ssl-reqd", "-k", "-u", f"{USER}:{PASSWORD}"]
        for mode in ([], ["--disable-epsv"]):
            for name in ("zero.bin", "mib.bin", "big.bin"):
                with self.subTest(mode=mode, name=name):
                    out = os.path.join(self.local, "curl-" + name)
                    r = subprocess.run(base + mode + ["-o", out, url + "pub/" + name], capture_output=True,
                                       text=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(read_bytes(out), self.files[name])
                    up = self.upload_name(f"{len(mode)}-{name}")
                    src = self.remote("pub", name)
                    r = subprocess.run(base + mode + ["-T", src, url + "up/" + up], capture_output=True,
                                       text=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(read_bytes(self.remote("up", up)), self.files[name])

    # ---- lftp ----

    @unittest.skipUnless(LFTP, "lftp is not installed")
    def test_lftp_get_put_ls(self):
        for passive in ("on", "off"):
            with self.subTest(passive=passive):
                out = os.path.join(self.local, f"lftp-{passive}")
                os.makedirs(out, exist_ok=True)
                up = self.upload_name(passive)
                script = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
                          f"set ftp:passive-mode {passive}; set net:max-retries 1; set net:timeout 20; "
                          f"open -u {USER},{PASSWORD} -p {self.port} 127.0.0.1; "
                          f"get pub/mib.bin -o {out}/mib.bin; get pub/zero.bin -o {out}/zero.bin; "
                          f"put {self.remote('pub', 'mib.bin')} -o up/{up}; cls -1 pub")
                r = subprocess.run(["lftp", "-c", script], capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(read_bytes(os.path.join(out, "mib.bin")), self.files["mib.bin"])
                self.assertEqual(read_bytes(os.path.join(out, "zero.bin")), b"")
                self.assertEqual(read_bytes(self.remote("up", up)), self.files["mib.bin"])
                self.assertEqual(sorted(os.path.basename(n) for n in r.stdout.split()), sorted(self.files))


if __name__ == "__main__":
    unittest.main()
