"""TLS on the control connection (AUTH, PBSZ, PROT) and the commands for client modes and features
(CCSN, SSCN, FEAT, PRET, CLNT) of the real binary."""
import os
import shutil
import tempfile
import time
import unittest

from fixture import Control, Site, make_pem, tls_client_context

SRC = os.environ.get("DAVADEZU_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))

FEAT = ("211-Features supported\r\n"
        " MDTM\r\n"
        " REST STREAM\r\n"
        " SIZE\r\n"
        " PRET\r\n"
        " AUTH TLS\r\n"
        " CCSN\r\n"
        " SSCN\r\n"
        " XDUPE %s\r\n"
        "211 End\r\n")


class Client(Control):
    """A control connection that can switch to TLS."""

    reset_closes = True

    def starttls(self):
        """Handshake after a 234 reply; nothing may wait in plain text behind it."""
        assert self.buf == b"", self.buf
        self.sock = tls_client_context().wrap_socket(self.sock)

    def login(self, name="alice", password="secret"):
        self.cmd("USER " + name)
        return self.cmd("PASS " + password)


class TlsSite(unittest.TestCase):
    pem = True

    @classmethod
    def setUpClass(cls):
        cls.pemdir = tempfile.mkdtemp(prefix="davadezu-pem-")
        cls.pemfile = os.path.join(cls.pemdir, "server.pem")
        make_pem(cls.pemfile)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pemdir)

    def setUp(self):
        self.site = Site(extra='showlastlogin = 0;\ntls_rsafile = "server.pem";\n')
        self.site.write_conf(self.site.conf + f'usechroot = "{self.site.root}";\nusesoftchroot = 1;\n')
        if self.pem:
            shutil.copy(self.pemfile, self.site.path("server.pem"))
        self.add("alice")
        self.site.start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.site.close()

    def add(self, name, password="secret"):
        self.site.add_user(name, password, conf=self.site.conf + "loginlimit = 3;\n")

    def client(self):
        c = Client(self.site.port)
        self.clients.append(c)
        return c

    def secured(self, login=True):
        c = self.client()
        self.assertEqual(c.cmd("AUTH TLS"), "234 Attempting TLS connection\r\n")
        c.starttls()
        if login:
            self.assertTrue(c.login().startswith("230"))
        return c

    def wait_console(self, text, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.site.stdout():
                return True
            time.sleep(0.05)
        return False


class Auth(TlsSite):
    def test_auth_then_pbsz_and_prot(self):
        c = self.client()
        self.assertEqual(c.cmd("PBSZ 0"), "500 'PBSZ': command not understood.\r\n")
        self.assertEqual(c.cmd("PROT P"), "500 'PROT': command not understood.\r\n")
        self.assertEqual(c.cmd("AUTH tls"), "234 Attempting TLS connection\r\n")
        c.starttls()
        self.assertTrue(c.sock.version().startswith("TLSv1"))
        self.assertEqual(c.cmd("PBSZ 0"), "200 OK\r\n")
        self.assertEqual(c.cmd("PROT"), "214 Syntax: PROT P|C (Set data channel privacy level, Clear|Private)\r\n")
        self.assertEqual(c.cmd("PROT X"), "504 PROT must be P or C, not X\r\n")
        self.assertEqual(c.cmd("PROT p"), "200 OK\r\n")
        self.assertEqual(c.cmd("PROT C"), "200 OK\r\n")
        self.assertTrue(c.login().startswith("230"))
        self.assertTrue(c.cmd("SYST").startswith("215 "))
        # A second AUTH on a secured connection starts nothing.
        self.assertEqual(c.cmd("AUTH TLS"), "500 'AUTH': command not understood.\r\n")
        self.assertTrue(c.cmd("QUIT").startswith("221"))
        self.assertTrue(self.wait_console("successful."))
        out = self.site.stdout()
        self.assertIn("[login] PBSZ\n", out)
        self.assertIn("[login] PROT p\n", out)
        self.assertIn("[login] PROT C\n", out)

    def test_mechanisms(self):
        for word in ("TLS", "TLS-C", "ssl"):
            with self.subTest(word):
                c = self.client()
                self.assertEqual(c.cmd("AUTH " + word), "234 Attempting TLS connection\r\n")
                c.starttls()
                self.assertEqual(c.cmd("PBSZ 0"), "200 OK\r\n")
        c = self.client()
        self.assertEqual(c.cmd("AUTH KERBEROS_V4"), "500 'AUTH': command not understood.\r\n")
        self.assertEqual(c.cmd("AUTH"), "214 Syntax: AUTH <sp> TLS | TLS-C | SSL (secure the control connection)\r\n")
        self.assertTrue(c.cmd("SYST").startswith("215 "))

    def test_bytes_behind_auth_are_discarded(self):
        c = self.client()
        c.sock.sendall(b"AUTH TLS\r\nQUIT\r\nUSER alice\r\n")
        self.assertEqual(c.reply(), "234 Attempting TLS connection\r\n")
        c.starttls()
        # Neither QUIT nor USER ran: the session is alive and PASS has no USER before it.
        self.assertEqual(c.cmd("PASS secret"), "503 Login with USER first.\r\n")
        self.assertTrue(c.cmd("SYST").startswith("215 "))

    def test_failed_handshake_ends_the_connection(self):
        c = self.client()
        self.assertEqual(c.cmd("AUTH TLS"), "234 Attempting TLS connection\r\n")
        c.send("USER alice")  # plain text where the TLS hello belongs
        self.assertTrue(c.closed())
        self.assertNotIn(b"331", c.buf)
        self.assertTrue(self.wait_console("failed."))
        # The server goes on serving others.
        self.assertTrue(self.client().cmd("SYST").startswith("215 "))


class NoCertificate(TlsSite):
    pem = False

    def test_auth_refused_server_runs_plain(self):
        self.assertIn("Server SSL AUTH disabled (no certificate).\n", self.site.stdout())
        self.assertIn("SSL_CTX_use_certificate_file() ", self.site.stdout())
        c = self.client()
        self.assertEqual(c.cmd("AUTH TLS"), "500 'AUTH': command not understood.\r\n")
        self.assertEqual(c.cmd("PBSZ 0"), "500 'PBSZ': command not understood.\r\n")
        self.assertTrue(c.login().startswith("230"))
        feat = c.cmd("FEAT")
        self.assertTrue(feat.startswith("211-Features supported\r\n") and feat.endswith("211 End\r\n"), feat)
        self.assertNotIn("AUTH", feat)


class Features(TlsSite):
    def test_feat_lines(self):
        c = self.secured()
        self.assertEqual(c.cmd("FEAT"), FEAT % "(Disabled)")
        c.cmd("SITE XDUPE 3")
        self.assertEqual(c.cmd("FEAT anything"), FEAT % "(Enabled)")
        self.assertEqual(self.client().cmd("FEAT"), "530 Please login with USER and PASS.\r\n")

    def test_clnt_is_logged(self):
        c = self.client()
        self.assertTrue(c.login().startswith("230"))
        self.assertEqual(c.cmd("CLNT FlashFXP 5.4"), "200 Noted.\r\n")
        c.cmd("QUIT")
        deadline = time.time() + 5
        while "alice uses client FlashFXP 5.4\n" not in self.site.read("user.log") and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("alice uses client FlashFXP 5.4\n", self.site.read("user.log"))

    def test_ccsn_and_sscn(self):
        c = self.secured()
        for verb in ("CCSN", "SSCN"):
            with self.subTest(verb):
                self.assertEqual(c.cmd(verb), "200 Server Mode\r\n")
                self.assertEqual(c.cmd(verb + " on"), "200 Client Mode\r\n")
                self.assertEqual(c.cmd(verb), "200 Client Mode\r\n")
                self.assertEqual(c.cmd(verb + " maybe"), "504 %s must be ON or OFF, not maybe\r\n" % verb)
                self.assertEqual(c.cmd(verb), "200 Client Mode\r\n")
                self.assertEqual(c.cmd(verb + " OFF"), "200 Server Mode\r\n")
        self.assertEqual(self.client().cmd("CCSN ON"), "530 Please login with USER and PASS.\r\n")
        self.assertTrue(self.wait_console("[login] SSCN OFF\n"))

    def test_pret_replies(self):
        c = self.client()
        self.assertTrue(c.login().startswith("230"))
        cases = [
            ("PRET", "503 PRET failed: Bad sequence of commands\r\n"),
            ("PRET STOU x", "503 PRET failed: PRET failed as command not implemented\r\n"),
            ("PRET RETR", "503 PRET failed: Missing path argument, or invalid path\r\n"),
            ("PRET NOOP", "200 command successful.\r\n"),
            ("PRET LIST", "200 PRET (local) command successful.\r\n"),
            ("PRET nlst -la", "200 PRET (local) command successful.\r\n"),
        ]
        for line, want in cases:
            with self.subTest(line):
                self.assertEqual(c.cmd(line), want)

    @unittest.skipUnless("int file_pathchecklogin(" in open(os.path.join(SRC, "src", "file.cpp")).read(),
                         "the path check of the file module is not built yet")
    def test_pret_transfer_paths(self):
        c = self.client()
        self.assertTrue(c.login().startswith("230"))
        self.assertEqual(c.cmd("PRET RETR somefile"), "200 PRET (local) command successful.\r\n")
        self.assertEqual(c.cmd("PRET STOR /new file"), "200 PRET (local) command successful.\r\n")
        self.assertEqual(c.cmd("PRET APPE ../../../../../../etc/passwd"),
                         "503 PRET failed: Missing path argument, or invalid path\r\n")


if __name__ == "__main__":
    unittest.main()
