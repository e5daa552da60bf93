"""The relay of remote sections, against a scripted FTP server on loopback: the login dialogue,
TLS with a test CA, a pinned certificate, the failure lines, PRET routing, the checks made
before relaying, and the time limit of the dialogue."""
import asyncio
import hashlib
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from fixture import Control, Site, free_port, make_pem, tls_client_context

DIALOGUE_LIMIT = 2  # remote_timeout of the site


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca_and_server(d):
    """A test CA (ca.pem) and a certificate it signed (server.pem: certificate then key)."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "2", "-subj", "/CN=relay test CA", cwd=d)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "srv.key", "-out",
            "srv.csr", "-subj", "/CN=127.0.0.1", cwd=d)
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "ext.cnf", "-out", "srv.crt", cwd=d)
    with open(os.path.join(d, "server.pem"), "w") as out:
        for name in ("srv.crt", "srv.key"):
            with open(os.path.join(d, name)) as f:
                out.write(f.read())


def server_context(pem):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem)
    return ctx


def fingerprint(pem):
    with open(pem) as f:
        text = f.read()
    cert = text[text.index("-----BEGIN CERTIFICATE-----"):text.index("-----END CERTIFICATE-----") + 25]
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(cert)).hexdigest()


DEFAULT_REPLIES = {
    "AUTH": "500 AUTH not understood",
    "USER": "331 Password required",
    "PASS": "230 Logged in",
    "CWD": "250 CWD command successful",
    "SIZE": "213 42",
    "PASV": "227 Entering Passive Mode (127,0,0,1,200,10)",
    "RETR": "150 Opening\n226 Transfer complete",
    "QUIT": "221 Bye",
}


class FakeFtp:
    """A scripted FTP server in a thread: replies by verb (a text of one or more lines, None for
    no answer, "TLS" for 234 and a handshake); every line received is kept with whether it came
    over TLS, one list per connection."""

    def __init__(self):
        self.replies = dict(DEFAULT_REPLIES)
        self.greeting = "220 fake ready"
        self.greet_delay = 0
        self.ctx = None
        self.sessions = []
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(asyncio.start_server(self.serve, "127.0.0.1", 0))
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        started.wait(5)

    def reset(self):
        self.replies = dict(DEFAULT_REPLIES)
        self.greeting = "220 fake ready"
        self.greet_delay = 0
        self.ctx = None

    async def serve(self, reader, writer):
        lines = []
        self.sessions.append(lines)
        secure = False
        try:
            if self.greet_delay:
                await asyncio.sleep(self.greet_delay)
            if self.greeting is not None:
                writer.write(self.greeting.replace("\n", "\r\n").encode() + b"\r\n")
            while True:
                raw = await asyncio.wait_for(reader.readline(), 20)
                if not raw:
                    break
                line = raw.decode("latin-1").rstrip("\r\n")
                lines.append((line, secure))
                reply = self.replies.get(line, self.replies.get(line.split(" ")[0].upper(), "200 OK"))
                if reply == "CLOSE":
                    break
                if reply == "TLS":
                    writer.write(b"234 AUTH TLS successful\r\n")
                    await writer.drain()
                    await writer.start_tls(self.ctx)
                    secure = True
                elif reply is not None:
                    writer.write(reply.replace("\n", "\r\n").encode() + b"\r\n")
                await writer.drain()
        except (OSError, ssl.SSLError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    def lines(self, n=-1, wait_for=None, timeout=5):
        """Lines of connection n; with wait_for, once a line starting with it has come."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.sessions) > max(n, -n - 1) and (
                    wait_for is None or any(l.startswith(wait_for) for l, _ in self.sessions[n])):
                return list(self.sessions[n])
            time.sleep(0.02)
        return list(self.sessions[n]) if self.sessions else []

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


class Relay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="davadezu-relay-")
        make_ca_and_server(cls.certs)
        cls.trusted = os.path.join(cls.certs, "server.pem")
        cls.untrusted = os.path.join(cls.certs, "self.pem")
        make_pem(cls.untrusted, cn="127.0.0.1")
        cls.fake = FakeFtp()
        target = f"127.0.0.1:{cls.fake.port}"
        pin = fingerprint(cls.untrusted)
        wrong = hashlib.sha256(b"some other certificate").hexdigest()
        sections = ('section { path = "/"; };\n'
                    f'section {{ path = "/remote/*"; remote = "ruser:rpass@{target}"; denyfile = "*.exe"; }};\n'
                    f'section {{ path = "/other/*"; remote = "ruser:rpass@{target}"; }};\n'
                    f'section {{ path = "/tls/*"; remote = "ruser:rpass:{target}"; }};\n'
                    f'section {{ path = "/pinned/*"; remote = "ruser:rpass@{target}"; '
                    f'remote_fingerprint = "{":".join(pin[i:i + 2] for i in range(0, 64, 2))}"; }};\n'
                    f'section {{ path = "/badpin/*"; remote = "ruser:rpass@{target}"; '
                    f'remote_fingerprint = "{wrong}"; }};\n'
                    f'section {{ path = "/dead/*"; remote = "ruser:rpass@127.0.0.1:{free_port()}"; }};\n')
        cls.site = Site(extra=f"showlastlogin = 0;\nremote_timeout = {DIALOGUE_LIMIT};\nallow_fxp = 0;\n" + sections)
        cls.site.write_conf(cls.site.conf + f'usechroot = "{cls.site.root}";\nusesoftchroot = 1;\n')
        for d in ("local", "remote", "tls"):
            os.makedirs(os.path.join(cls.site.root, d))
        make_pem(cls.site.path("davadezu.pem"))
        limits = cls.site.conf + "loginlimit = 5;\nuploadlimit = 5;\ndownloadlimit = 5;\n"
        cls.site.add_user("alice", conf=limits)
        cls.site.add_user("boss", level="UF_DELETE|UF_MOVE", conf=limits)
        cls.site.write_conf(cls.site.conf + 'tls_rsafile = "davadezu.pem";\n')
        cls.site.start(env={"SSL_CERT_FILE": os.path.join(cls.certs, "ca.pem"), "SSL_CERT_DIR": cls.certs})

    @classmethod
    def tearDownClass(cls):
        console = cls.site.stdout()
        cls.site.close()
        cls.fake.close()
        shutil.rmtree(cls.certs)
        # No event of a relay connection that was let go reaches the default handler; no password shows.
        assert "weft_userinput" not in console, console
        assert "rpass" not in console, console
        assert "[remote_relay] Connecting to remote FTPD...\n" in console, console

    def setUp(self):
        self.fake.reset()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def client(self, user="alice"):
        c = Control(self.site.port)
        self.clients.append(c)
        self.assertTrue(c.login(user).startswith("230"), c.raw)
        return c

    def sent(self):
        return [line for line, _ in self.fake.lines()]

    def test_dialogue_line_by_line(self):
        self.fake.greeting = "220-fake server\n220 ready"
        self.fake.replies["AUTH"] = "502 no TLS"
        c = self.client()
        self.assertTrue(c.cmd("TYPE I").startswith("200"))
        self.assertTrue(c.cmd("CCSN ON").startswith("200"))
        self.assertTrue(c.cmd("SSCN ON").startswith("200"))
        before = len(self.fake.sessions)
        # Only the remote server's answer to the command reaches the client.
        self.assertEqual(c.cmd("CWD /remote/sub"), "250 CWD command successful\r\n")
        self.assertEqual(len(self.fake.sessions), before + 1)
        self.assertEqual(self.sent(), ["AUTH TLS", "AUTH SSL", "USER ruser", "PASS rpass", "CCSN ON", "SSCN ON",
                                       "TYPE I", "CWD /remote/sub/"])
        self.assertEqual(c.cmd("PWD"), '257 "/remote/sub/" is current directory.\r\n')
        # The connection is reused, paths go as paths of the remote tree.
        self.assertEqual(c.cmd("SIZE file.bin"), "213 42\r\n")
        self.assertEqual(self.sent()[-1], "SIZE /remote/sub/file.bin")
        self.assertEqual(len(self.fake.sessions), before + 1)

    def test_dialogue_replays_prot_p(self):
        c = Control(self.site.port)
        self.clients.append(c)
        self.assertEqual(c.cmd("AUTH TLS")[:3], "234")
        c.sock = tls_client_context().wrap_socket(c.sock)
        self.assertTrue(c.login("alice").startswith("230"))
        self.assertEqual(c.cmd("PBSZ 0")[:3], "200")
        self.assertEqual(c.cmd("PROT P")[:3], "200")
        self.assertEqual(c.cmd("CWD /remote"), "250 CWD command successful\r\n")
        self.assertEqual(self.sent()[2:], ["USER ruser", "PASS rpass", "PROT P", "CWD /remote/"])

    def test_relayed_settings_are_replayed_on_a_new_connection(self):
        c = self.client()
        c.cmd("CWD /remote")
        self.assertEqual(c.cmd("TYPE I"), "200 OK\r\n")
        self.assertEqual(c.cmd("SSCN ON"), "200 OK\r\n")
        self.fake.replies["SIZE"] = "CLOSE"
        self.assertEqual(c.cmd("SIZE x"), "500 SIZE failed 'connection closed'\r\n")
        self.fake.replies["SIZE"] = DEFAULT_REPLIES["SIZE"]
        self.assertEqual(c.cmd("SIZE x"), "213 42\r\n")
        self.assertEqual(self.sent()[4:], ["SSCN ON", "TYPE I", "SIZE /remote/x"])
        # Refused there, nothing changes here.
        self.fake.replies["TYPE"] = "504 No"
        self.assertEqual(c.cmd("TYPE A"), "504 No\r\n")
        self.fake.replies["TYPE"] = "200 OK"
        self.fake.replies["SIZE"] = "CLOSE"
        c.cmd("SIZE x")
        self.fake.replies["SIZE"] = DEFAULT_REPLIES["SIZE"]
        self.assertEqual(c.cmd("SIZE x"), "213 42\r\n")
        self.assertEqual(self.sent()[4:], ["SSCN ON", "TYPE I", "SIZE /remote/x"])

    def test_multiline_reply_ends_on_its_own_code(self):
        self.fake.replies["CWD"] = "250-first line\n200 looks final but is not\n250 done"
        c = self.client()
        self.assertEqual(c.cmd("CWD /remote"), "250-first line\r\n200 looks final but is not\r\n")
        self.assertEqual(c.reply(), "250 done\r\n")
        self.assertEqual(c.cmd("PWD"), '257 "/remote/" is current directory.\r\n')
        self.assertEqual(c.cmd("SIZE x"), "213 42\r\n")

    def test_refused_cwd_keeps_the_directory(self):
        self.fake.replies["CWD"] = "550 No such directory"
        c = self.client()
        self.assertEqual(c.cmd("CWD /remote/none"), "550 No such directory\r\n")
        self.assertEqual(c.cmd("PWD"), '257 "/" is current directory.\r\n')

    def test_tls_with_a_certificate_from_the_trusted_ca(self):
        self.fake.replies["AUTH"] = "TLS"
        self.fake.ctx = server_context(self.trusted)
        c = self.client()
        self.assertEqual(c.cmd("CWD /tls"), "250 CWD command successful\r\n")
        lines = self.fake.lines()
        self.assertEqual(lines[0], ("AUTH TLS", False))
        self.assertEqual(lines[1:4], [("USER ruser", True), ("PASS rpass", True), ("CWD /tls/", True)])

    def test_untrusted_certificate_fails_before_the_login(self):
        self.fake.replies["AUTH"] = "TLS"
        self.fake.ctx = server_context(self.untrusted)
        for path in ("/tls", "/remote"):  # required or not, no login over a connection that failed
            c = self.client()
            self.assertEqual(c.cmd("CWD " + path), "550 CWD failed '500 AUTH SSL failed to negotiate.'\r\n")
            self.assertEqual(self.sent(), ["AUTH TLS"])

    def test_pinned_certificate(self):
        self.fake.replies["AUTH"] = "TLS"
        self.fake.ctx = server_context(self.untrusted)  # no chain: the pin alone admits it
        c = self.client()
        self.assertEqual(c.cmd("CWD /pinned"), "250 CWD command successful\r\n")
        self.assertEqual(self.fake.lines()[1], ("USER ruser", True))
        self.fake.ctx = server_context(self.trusted)  # a chain that verifies, but not the pinned one
        c = self.client()
        self.assertEqual(c.cmd("CWD /badpin"), "550 CWD failed '500 AUTH SSL failed to negotiate.'\r\n")
        self.assertEqual(self.sent(), ["AUTH TLS"])

    def test_pinned_section_never_logs_in_without_tls(self):
        c = self.client()
        self.assertEqual(c.cmd("CWD /pinned"), "550 CWD failed '500 AUTH not understood'\r\n")
        self.assertEqual(self.sent(), ["AUTH TLS", "AUTH SSL"])

    def test_tls_required_and_refused(self):
        c = self.client()
        self.assertEqual(c.cmd("SIZE /tls/x"), "500 SIZE failed '500 AUTH not understood'\r\n")
        self.assertEqual(self.sent(), ["AUTH TLS", "AUTH SSL"])  # no USER, no PASS
        # The relay connection is gone; the next command starts a new one.
        before = len(self.fake.sessions)
        self.fake.replies["AUTH"] = "431 Try later"
        self.assertEqual(c.cmd("SIZE /tls/x"), "500 SIZE failed '431 Try later'\r\n")
        self.assertEqual(len(self.fake.sessions), before + 1)
        self.assertEqual(self.sent(), ["AUTH TLS", "AUTH SSL"])

    def test_4xx_to_auth_goes_on_where_tls_is_optional(self):
        self.fake.replies["AUTH"] = "431 Try later"
        c = self.client()
        self.assertEqual(c.cmd("SIZE /remote/x"), "213 42\r\n")
        self.assertEqual(self.sent(), ["AUTH TLS", "AUTH SSL", "USER ruser", "PASS rpass", "SIZE /remote/x"])

    def test_unlisted_answers_fail_the_command(self):
        for verb, reply in (("USER", "530 Not you"), ("PASS", "530 Login incorrect"), ("AUTH", "200 Fine")):
            self.fake.reset()
            self.fake.replies[verb] = reply
            c = self.client()
            self.assertEqual(c.cmd("MDTM /remote/x"), f"550 MDTM failed '{reply}'\r\n", verb)
        self.fake.reset()
        self.fake.greeting = "421 Too many users"
        c = self.client()
        self.assertEqual(c.cmd("MDTM /remote/x"), "550 MDTM failed '421 Too many users'\r\n")

    def test_replayed_setting_refused(self):
        self.fake.replies["TYPE"] = "504 No binary here"
        c = self.client()
        c.cmd("TYPE I")
        self.assertEqual(c.cmd("CWD /remote"), "550 CWD failed '504 No binary here'\r\n")

    def test_dialogue_time_limit(self):
        self.fake.replies["USER"] = None  # never answers
        c = self.client()
        started = time.time()
        self.assertEqual(c.cmd("CWD /remote"),
                         f"550 CWD failed 'no login on the remote server within {DIALOGUE_LIMIT} seconds'\r\n")
        self.assertGreaterEqual(time.time() - started, DIALOGUE_LIMIT - 0.5)
        self.assertEqual(c.cmd("NOOP")[:3], "200")

    def test_new_login_during_the_dialogue_ends_the_relay(self):
        self.fake.replies["USER"] = None
        c = self.client()
        n = len(self.fake.sessions)
        c.send("CWD /remote")
        self.fake.lines(n, wait_for="USER")
        # The relay and its time limit go with the old login; the limit running out later harms nothing.
        self.assertTrue(c.login("alice").startswith("230"))
        time.sleep(DIALOGUE_LIMIT + 0.5)
        self.assertEqual(c.cmd("PWD"), '257 "/" is current directory.\r\n')
        self.fake.replies["USER"] = DEFAULT_REPLIES["USER"]
        self.assertEqual(c.cmd("CWD /remote"), "250 CWD command successful\r\n")
        self.assertEqual(len(self.fake.sessions), n + 2)

    def test_unreachable_server(self):
        c = self.client()
        self.assertEqual(c.cmd("CWD /dead"), "550 CWD failed 'Connection refused'\r\n")
        self.assertEqual(c.cmd("PWD"), '257 "/" is current directory.\r\n')

    def test_commands_during_the_dialogue_are_answered_in_order(self):
        self.fake.greet_delay = 0.5
        c = self.client()
        c.send("CWD /remote")
        c.send("SIZE /remote/a")
        c.send("MDTM /remote/b")
        self.assertEqual(c.reply(), "250 CWD command successful\r\n")
        self.assertEqual(c.reply(), "213 42\r\n")
        self.assertEqual(c.reply(), "200 OK\r\n")
        self.assertEqual(self.sent()[-3:], ["CWD /remote/", "SIZE /remote/a", "MDTM /remote/b"])

    def test_commands_during_a_failing_dialogue_all_fail(self):
        self.fake.greet_delay = 0.3
        self.fake.replies["PASS"] = "530 Login incorrect"
        c = self.client()
        c.send("SIZE /remote/a")
        c.send("MDTM /remote/b")
        self.assertEqual(c.reply(), "500 SIZE failed '530 Login incorrect'\r\n")
        self.assertEqual(c.reply(), "550 MDTM failed '530 Login incorrect'\r\n")

    def test_pret_routes_the_transfer_only(self):
        with open(os.path.join(self.site.root, "local", "gone.txt"), "w") as f:
            f.write("x")
        os.chmod(os.path.join(self.site.root, "local"), 0o777)
        c = self.client("boss")
        self.assertEqual(c.cmd("PRET RETR /remote/file.bin"), "200 PRET Command OK.\r\n")
        # A path command goes by its own path: this DELE is local.
        self.assertEqual(c.cmd("DELE /local/gone.txt")[:3], "250")
        self.assertFalse(os.path.exists(os.path.join(self.site.root, "local", "gone.txt")))
        self.assertEqual(c.cmd("PASV"), "227 Entering Passive Mode (127,0,0,1,200,10)\r\n")
        self.assertEqual(c.cmd("RETR /remote/file.bin"), "150 Opening\r\n")
        self.assertEqual(c.reply(), "226 Transfer complete\r\n")
        self.assertEqual(self.sent()[-2:], ["PASV", "RETR /remote/file.bin"])
        self.assertNotIn("DELE", " ".join(self.sent()))
        self.assertIn("RETR boss", self.site.read("xfer.log"))
        # The PRET is used up: PASV in a local directory is local again.
        self.assertTrue(c.cmd("PASV").startswith("227 Entering Passive Mode (127,0,0,1,"))
        self.assertEqual(self.sent()[-1], "RETR /remote/file.bin")

    def test_pret_names_its_transfer(self):
        c = self.client()
        self.assertEqual(c.cmd("PRET LIST /remote/dir"), "200 PRET Command OK.\r\n")
        self.assertEqual(c.cmd("PASV"), "227 Entering Passive Mode (127,0,0,1,200,10)\r\n")
        self.assertEqual(c.cmd("LIST -l /remote/dir"), "200 OK\r\n")
        self.assertEqual(self.sent()[-2:], ["PASV", "LIST -l /remote/dir"])
        # A STOR to a path other than the one PRET named goes by its own path.
        self.assertEqual(c.cmd("PRET STOR /remote/up.bin"), "200 PRET Command OK.\r\n")
        self.assertNotEqual(c.cmd("STOR /local/other.bin"), "200 OK\r\n")
        self.assertEqual(self.sent()[-1], "LIST -l /remote/dir")
        # A PRET of a remote working directory; a listing of a local path stays here.
        self.assertEqual(c.cmd("CWD /remote"), "250 CWD command successful\r\n")
        self.assertEqual(c.cmd("PRET NLST"), "200 PRET Command OK.\r\n")
        self.assertNotEqual(c.cmd("NLST /local"), "200 OK\r\n")
        self.assertEqual(c.cmd("NLST"), "200 OK\r\n")
        self.assertEqual(self.sent()[-1], "NLST /remote/")
        self.assertTrue(c.cmd("CWD /").endswith("250 CWD command successful.\r\n"))
        # A PRET for a local path forgets the held one.
        self.assertEqual(c.cmd("PRET RETR /local/x"), "200 PRET (local) command successful.\r\n")
        self.assertTrue(c.cmd("PASV").startswith("227 Entering Passive Mode (127,0,0,1,"))
        self.assertEqual(self.sent()[-1], "NLST /remote/")

    def test_epsv_is_refused_in_a_remote_section(self):
        c = self.client()
        c.cmd("CWD /remote")
        self.assertEqual(c.cmd("EPSV")[:4], "502 ")
        self.assertEqual(c.cmd("STAT -l x")[:4], "502 ")  # answered, though not relayed
        self.assertEqual(c.cmd("PASV"), "227 Entering Passive Mode (127,0,0,1,200,10)\r\n")
        self.assertNotIn("EPSV", self.sent())

    def test_listing_keeps_its_options_and_translates_the_path(self):
        c = self.client()
        c.cmd("CWD /remote")
        for command, sent in (("LIST -la  -R sub", "LIST -la  -R /remote/sub"), ("NLST", "NLST /remote/"),
                              ("LIST ../remote/x", "LIST /remote/x")):
            self.assertEqual(c.cmd(command), "200 OK\r\n", command)
            self.assertEqual(self.sent()[-1], sent)
        # A path outside the remote section is listed here, not there.
        self.assertNotEqual(c.cmd("LIST /local"), "200 OK\r\n")
        self.assertFalse(any("local" in line for line in self.sent()))

    def test_port_follows_the_fxp_rule(self):
        c = self.client()
        c.cmd("CWD /remote")
        self.assertEqual(c.cmd("PORT 10,0,0,9,40,1"), "500 'PORT to another host refused': command not understood.\r\n")
        self.assertEqual(c.cmd("PORT 127,0,0,1,4,1"), "200 OK\r\n")
        self.assertEqual(c.cmd("PORT 127,0,0,1,0,21")[:4], "500 ")
        self.assertEqual([l for l in self.sent() if l.startswith("PORT")], ["PORT 127,0,0,1,4,1"])

    def test_rights_and_denied_names_are_checked_before_relaying(self):
        c = self.client()
        for command in ("DELE /remote/a", "RMD /remote/d", "RNFR /remote/a", "RNTO /remote/b"):
            self.assertEqual(c.cmd(command), "550 Permission denied.\r\n", command)
        for command in ("STOR /remote/x.exe", "APPE /remote/x.exe", "MKD /remote/x.exe"):
            self.assertEqual(c.cmd(command), "550 'x.exe' is denied from being uploaded.\r\n", command)
        relayed = [line for session in self.fake.sessions for line, _ in session]
        self.assertFalse([line for line in relayed if line.split(" ")[0] in ("DELE", "RMD", "RNFR", "RNTO", "STOR",
                                                                              "APPE", "MKD")])
        boss = self.client("boss")
        for command, sent in (("DELE /remote/a", "DELE /remote/a"), ("RNFR /remote/a", "RNFR /remote/a"),
                              ("RNTO /remote/b", "RNTO /remote/b"), ("MKD /remote/new", "MKD /remote/new")):
            self.assertEqual(boss.cmd(command), "200 OK\r\n")
            self.assertEqual(self.sent()[-1], sent)

    def test_remote_close_fails_the_pending_command(self):
        self.fake.replies["SIZE"] = "CLOSE"
        c = self.client()
        self.assertEqual(c.cmd("CWD /remote"), "250 CWD command successful\r\n")
        self.assertEqual(c.cmd("SIZE x"), "500 SIZE failed 'connection closed'\r\n")
        # The next command logs in again.
        n = len(self.fake.sessions)
        self.assertEqual(c.cmd("CWD /remote"), "250 CWD command successful\r\n")
        self.assertEqual(len(self.fake.sessions), n + 1)

    def test_other_server_reconnects_same_one_reuses(self):
        c = self.client()
        c.cmd("CWD /remote")
        n = len(self.fake.sessions)
        self.assertEqual(c.cmd("SIZE /other/x"), "213 42\r\n")  # same server and login
        self.assertEqual(len(self.fake.sessions), n)
        self.fake.replies["AUTH"] = "TLS"
        self.fake.ctx = server_context(self.trusted)
        self.assertEqual(c.cmd("SIZE /tls/x"), "213 42\r\n")  # TLS required: not the plain connection
        self.assertEqual(len(self.fake.sessions), n + 1)
        self.assertTrue(self.fake.lines()[1][1])


if __name__ == "__main__":
    unittest.main()
