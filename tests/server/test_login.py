"""Sessions of the real binary: greeting, dispatch, login rules, logout, SITE personal commands."""
import base64
import os
import re
import socket
import struct
import time
import unittest
import zlib

from fixture import Control as Client, Site


class SiteBase(unittest.TestCase):
    extra = ""
    env = None

    def setUp(self):
        self.site = Site(extra="showlastlogin = 0;\n" + self.extra)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.site.close()

    def add(self, name, password="secret", level="0", loginlimit=3, patterns=()):
        """Adds a user; the record takes loginlimit as its login limit."""
        self.site.add_user(name, password, level, patterns=patterns,
                           conf=self.site.conf + f"loginlimit = {loginlimit};\n")

    def start(self):
        self.site.start(env=self.env)

    def quiesce(self):
        """Closes every client and waits until the server has ended their sessions."""
        for c in self.clients:
            c.close()
        self.clients = []
        last = Client(self.site.port)
        last.cmd("QUIT")  # answered after the earlier closes were seen
        last.closed()
        last.close()

    def restart(self, crash=False):
        """Stops the server (in order, or by SIGKILL) and starts it again; returns the first run's console."""
        if crash:
            self.site.proc.kill()
            self.site.proc.wait()
            self.site.proc = None
        else:
            self.quiesce()
            self.assertEqual(self.site.stop(), 0)
        text = self.site.stdout()
        for f in (self.site.out, self.site.err):
            f.close()
        self.start()
        return text

    def client(self, greet=True, source="127.0.0.1"):
        c = Client(self.site.port, greet, source)
        self.clients.append(c)
        return c

    def log(self):
        return self.site.read("user.log")


class Dispatch(SiteBase):
    def test_greeting_and_replies_before_login(self):
        self.start()
        c = self.client()
        self.assertRegex(c.greeting, r"^220 .*ready\.\r\n$")
        self.assertEqual(c.cmd("LIST"), "530 Please login with USER and PASS.\r\n")
        self.assertEqual(c.cmd("cwd /"), "530 Please login with USER and PASS.\r\n")
        self.assertEqual(c.cmd("FOO bar"), "500 'FOO': command not understood.\r\n")
        self.assertEqual(c.cmd(""), "500 '': command not understood.\r\n")
        self.assertEqual(c.cmd("syst"), "215 UNIX Type: L8 Version: duro2zov\r\n")
        self.assertEqual(c.cmd("HELP"),
                         "214-The following commands are recognized (* =>'s unimplemented).\r\n"
                         "   HELP    USER    PASS    SYST    QUIT    NOOP    IDEN    \r\n"
                         "   AUTH    PBSZ    PROT    \r\n"
                         "214 Direct comments to root@localhost.\r\n")
        self.assertEqual(c.cmd("QUIT"), "221 Goodbye.\r\n")
        self.assertTrue(c.closed())

    def test_long_lines(self):
        self.start()
        c = self.client()
        self.assertEqual(c.cmd("A" * 256), "500 '" + "A" * 256 + "': command not understood.\r\n")
        # Over 256 bytes a line is refused whole, also beyond the input buffer; the session goes on.
        self.assertEqual(c.cmd("A" * 257), "500 Command line too long.\r\n")
        self.assertEqual(c.cmd("B" * 5000), "500 Command line too long.\r\n")
        self.assertEqual(c.cmd("SYST"), "215 UNIX Type: L8 Version: duro2zov\r\n")

    def test_compressed_lines_are_framed_as_commands(self):
        def cp(text):
            z = zlib.compressobj(9, zlib.DEFLATED, -15)
            raw = z.compress(text.encode()) + z.flush(zlib.Z_SYNC_FLUSH)
            return "@CP!" + base64.b64encode(raw[:-4]).decode()

        self.start()
        c = self.client()
        # Two commands in one compressed line are two commands, answered in turn.
        c.send(cp("SYST\r\nFOO\r\n"))
        self.assertEqual(c.reply(), "215 UNIX Type: L8 Version: duro2zov\r\n")
        self.assertEqual(c.reply(), "500 'FOO': command not understood.\r\n")
        # The length limit holds for a command that arrived compressed.
        self.assertEqual(c.cmd(cp("A" * 300 + "\r\n")), "500 Command line too long.\r\n")
        self.assertEqual(c.cmd(cp("B" * 8192)), "500 Command line too long.\r\n")
        self.assertEqual(c.cmd("@CP!"), "500 '@CP!': command not understood.\r\n")
        self.assertEqual(c.cmd("SYST"), "215 UNIX Type: L8 Version: duro2zov\r\n")

    def test_force_global_only(self):
        for pattern, admitted in (("zbnc@127.0.0.*", True), ("zbnc@10.*", False)):
            with self.subTest(pattern):
                self.site.close()
                self.site = Site(extra=f'forceglobalonly = 1;\nglobalmatch = "{pattern}";\n')
                self.start()
                c = Client(self.site.port, greet=False)
                self.clients.append(c)
                if admitted:
                    self.assertTrue(c.reply().startswith("220 "))
                else:
                    self.assertTrue(c.closed())
                    self.assertEqual(c.buf, b"")


class Login(SiteBase):
    def test_wrong_and_right_password_and_logout(self):
        self.add("bob")
        self.start()
        c = self.client()
        self.assertEqual(c.cmd("PASS secret"), "503 Login with USER first.\r\n")
        self.assertEqual(c.cmd("USER bob"), "331 Password required for bob.\r\n")
        self.assertEqual(c.cmd("PASS wrong"), "530 Login incorrect.\r\n")
        self.assertEqual(c.cmd("PASS secret"), "503 Login with USER first.\r\n")  # the name was dropped
        self.assertEqual(c.login("BOB"), "230 User bob logged in.\r\n")
        self.assertEqual(c.cmd("PASS secret"), "503 Login with USER first.\r\n")
        bye = c.cmd("QUIT")
        self.assertTrue(bye.startswith("221- [ LOGOUT ]\r\n"), bye)
        self.assertIn("   Hey bob     \r\n", bye)
        self.assertTrue(bye.endswith("221 Goodbye.\r\n"))
        self.assertTrue(c.closed())
        log = self.log()
        self.assertIn("FAILED LOGIN on bob from 127.0.0.1:", log)
        self.assertIn("incorrect password", log)
        self.assertRegex(log, r"bob logged in  \w{3} \w{3} .*\n")
        self.assertRegex(log, r"bob logged off \w{3} \w{3} .*\n")
        self.assertNotIn("wrong", log + self.site.stdout())

    def test_welcome_screen_and_commands_after_login(self):
        self.site.close()
        self.site = Site()
        self.add("bob")
        self.start()
        c = self.client()
        reply = c.login("bob")
        self.assertTrue(reply.startswith("230-"), reply)
        self.assertTrue(reply.endswith("230 User bob logged in.\r\n"))
        # A client may stop at an empty line of a reply and wait for more: none holds one.
        self.assertIn("230- [ 1ST LOGIN ]\r\n \r\nWelcome, this is your first login!\r\n", reply)
        second = self.client().login("bob")
        self.assertIn("230- [ LOGIN ]\r\n \r\n", second)
        for r in (reply, second):
            self.assertNotIn("\r\n\r\n", r)
        self.assertEqual(c.cmd("XPWD"), '257 "/" is current directory.\r\n')
        self.assertEqual(c.cmd("fOo"), "500 'fOo': command not understood.\r\n")
        self.assertIn("   SSCN    \r\n", c.cmd("HELP"))

    def test_relogin_on_the_same_connection(self):
        self.add("bob")
        self.add("amy")
        self.start()
        c = self.client()
        c.login("bob")
        self.assertEqual(c.cmd("USER amy"), "331 Password required for amy.\r\n")
        self.assertEqual(c.cmd("LIST"), "530 Please login with USER and PASS.\r\n")
        self.assertEqual(c.cmd("PASS secret"), "230 User amy logged in.\r\n")
        self.assertIn("bob logged off ", self.log())

    def test_anonymous(self):
        self.add("ftp", "unused")
        self.start()
        c = self.client()
        self.assertEqual(c.cmd("USER ftp"), "530 User ftp unknown.\r\n")
        self.assertEqual(c.cmd("PASS x"), "530 Login incorrect.\r\n")
        self.site.conf += "anonymous = 1;\n"
        self.site.write_conf()
        self.restart()
        c = self.client()
        self.assertEqual(c.cmd("USER Anonymous"),
                         "331 Guest login ok, send your complete e-mail address as password.\r\n")
        self.assertEqual(c.cmd("PASS"), "230 User ftp logged in.\r\n")
        c.cmd("QUIT")
        self.assertTrue(c.closed())
        self.quiesce()
        self.assertEqual(self.site.stop(), 0)
        # The guest's "password" never replaces the stored hash.
        with open(self.site.path("users.dat"), "rb") as f:
            self.assertNotIn(b"<blankpass>", f.read())

    def test_user_and_site_limits(self):
        self.add("one", loginlimit=1)
        self.add("none", loginlimit=0)
        self.add("bob")
        self.add("op", level="STAT")
        self.site.conf += "maximumlogins = 3;\n"
        self.site.write_conf()
        self.start()
        a = self.client()
        self.assertEqual(a.login("one"), "230 User one logged in.\r\n")
        b = self.client()
        self.assertEqual(b.login("one"), "530 LOGIN DENIED, Only 1 logins allowed.\r\n")
        self.assertEqual(b.login("none"), "530 LOGIN DENIED, Only 0 logins allowed.\r\n")
        c = self.client()  # a, b and c: the site is full for users without rights
        self.assertEqual(c.login("bob"), "530 LOGIN DENIED, site is full!\r\n")
        self.assertEqual(c.login("op"), "230 User op logged in.\r\n")
        log = self.log()
        self.assertIn("Concurrent logins denied on user one from 127.0.0.1:", log)
        self.assertIn("Maximum logins reached, denied user bob from 127.0.0.1:", log)

    def test_shut_site(self):
        self.add("bob")
        self.add("op", level="STAT")
        self.site.conf += "maximumlogins = 0;\n"
        self.site.write_conf()
        self.start()
        c = self.client()
        self.assertEqual(c.login("bob"), "530 LOGIN DENIED, server is shutdown!\r\n")
        self.assertEqual(c.login("op"), "230 User op logged in.\r\n")

    def test_kick_prefixes(self):
        self.add("bob")
        self.start()
        a, b = self.client(), self.client()
        a.login("bob")
        b.login("bob")
        d = self.client()
        self.assertEqual(d.login("%bob"), "230 User bob logged in.\r\n")  # nobody downloads
        d.cmd("QUIT")
        k = self.client()
        self.assertEqual(k.login("!bob"), "230 User bob logged in.\r\n")
        for other in (a, b):
            self.assertEqual(other.reply(), "221 Auto-kicked by !bob login\r\n")
            self.assertTrue(other.closed())
        self.assertEqual(self.log().count("bob auto kick login\n"), 2)
        self.assertEqual(k.cmd("SITE XDUPE"), "200 Extended dupe mode is disabled.\r\n")

    def test_secure_login_allows_localhost(self):
        self.add("bob")
        self.site.conf += "allow_only_secure = 1;\n"
        self.site.write_conf()
        self.start()
        self.assertEqual(self.client().login("bob"), "230 User bob logged in.\r\n")

    def test_usermatch_patterns(self):
        self.site.conf += "usermatch = 1;\n"
        self.site.write_conf()
        self.add("bob", patterns=["*@127.0.0.*"])
        self.add("amy", patterns=["*@10.0.0.*"])
        self.start()
        c = self.client()
        self.assertEqual(c.login("amy"), "530 Login incorrect.\r\n")
        self.assertIn("FAILED LOGIN on amy from 127.0.0.1:", self.log())
        self.assertIn("no IP pattern", self.log())
        self.assertEqual(c.login("bob"), "230 User bob logged in.\r\n")


class Session(SiteBase):
    """Replies in order, line ends, HELP texts, IDEN, SITE WHO and the rules that protect a login."""

    def test_pipelined_commands_in_one_packet_are_answered_in_order(self):
        self.add("bob")
        self.start()
        c = self.client()
        c.sock.sendall(b"SYST\r\nUSER bob\r\nPASS secret\r\nSITE XDUPE\r\nHELP USER\r\nFOO\r\nQUIT\r\n")
        self.assertEqual(c.reply(), "215 UNIX Type: L8 Version: duro2zov\r\n")
        self.assertEqual(c.reply(), "331 Password required for bob.\r\n")
        self.assertEqual(c.reply(), "230 User bob logged in.\r\n")
        self.assertEqual(c.reply(), "200 Extended dupe mode is disabled.\r\n")
        self.assertEqual(c.reply(), "214 Syntax: USER <sp> username\r\n")
        self.assertEqual(c.reply(), "500 'FOO': command not understood.\r\n")
        self.assertTrue(c.reply().endswith("221 Goodbye.\r\n"))
        self.assertTrue(c.closed())

    def test_every_reply_line_ends_in_cr_lf(self):
        self.site.close()
        self.site = Site()  # with the welcome screen
        self.add("bob")
        self.start()
        c = self.client()
        for colour in ("0", "1"):
            c.login("bob")
            for text in ("SITE COLOUR " + colour, "HELP", "HELP SITE", "SITE HELP", "SITE WHO", "SITE XDUPE",
                         "SITE TAGLINE x", "SITE NEW", "SITE TOPUP", "SYST", "NOPE", "SITE NOPE"):
                c.cmd(text)
            c.cmd("USER bob")  # a relogin and the welcome screen once more
        c.cmd("QUIT")
        self.assertTrue(c.closed())
        raw = c.raw + c.buf
        self.assertGreater(raw.count(b"\r\n"), 100)
        self.assertEqual(raw.count(b"\n"), raw.count(b"\r\n"))
        self.assertEqual(raw.count(b"\r"), raw.count(b"\r\n"))
        self.assertIn(b"\x1b[", raw)  # the colour variants were among them

    def test_help_texts(self):
        self.add("bob")
        self.start()
        c = self.client()
        self.assertEqual(c.cmd("HELP USER"), "214 Syntax: USER <sp> username\r\n")
        self.assertEqual(c.cmd("help  syst"), "214 Syntax: SYST (get type of operating system)\r\n")
        self.assertEqual(c.cmd("HELP PASSWORD"), "214 Syntax: PASS <sp> password\r\n")  # four letters count
        self.assertEqual(c.cmd("HELP XYZZY"), "502 Sorry, no help for 'XYZZY'.\r\n")
        c.login("bob")
        self.assertEqual(c.cmd("SITE HELP TAGLINE"), "214 Syntax: TAGLINE [ <line> ] (Set your tag line)\r\n")
        self.assertEqual(c.cmd("SITE COLOUR 1"), "200 command successful.\r\n")
        listing = c.cmd("HELP")
        self.assertTrue(listing.startswith("214-\x1b[1;33mThe following commands are recognized"), listing)
        self.assertTrue(listing.endswith("214 \x1b[1;32mDirect comments to \x1b[1;35mroot@localhost.\x1b[0m\r\n"))

    def test_iden_sends_nothing(self):
        self.site.conf += 'globalmatch = "iden-cmd@127.0.0.1";\n'
        self.site.write_conf()
        self.start()
        trusted = self.client()
        stranger = self.client(source="127.0.0.2")
        for c in (trusted, stranger):
            for text in ("IDEN joe@10.0.0.1", "IDEN", "IDEN nonsense"):
                c.send(text)
            self.assertEqual(c.cmd("SYST"), "215 UNIX Type: L8 Version: duro2zov\r\n")
        self.assertIn("valid GLOBAL pattern 'iden-cmd@127.0.0.1'", self.site.stdout())
        self.assertIn("un-authorised IDEN command", self.site.stdout())

    def test_iden_never_stands_for_the_real_peer_in_the_secure_data_rule(self):
        # A bouncer on 127.0.0.2 names a client on 127.0.0.1: plain data stays refused.
        self.add("bob")
        self.site.conf += 'globalmatch = "iden-cmd@127.0.0.2";\nallow_only_secure_data = 1;\n'
        self.site.write_conf()
        self.start()
        c = self.client(source="127.0.0.2")
        c.send("IDEN joe@127.0.0.1")
        self.assertEqual(c.login("bob"), "230 User bob logged in.\r\n")
        self.assertTrue(c.cmd("PASV").startswith("425 "))
        self.assertTrue(c.cmd("PORT 127,0,0,1,200,10").startswith("500 "))
        local = self.client()
        local.login("bob")
        self.assertTrue(local.cmd("PASV").startswith("227 "))

    def test_site_who_rows(self):
        self.add("bob")
        self.add("amy")
        self.start()
        bob, amy, bare = self.client(), self.client(), self.client()
        bob.login("bob")
        amy.login("amy")
        bare.cmd("USER carl")
        screen = bob.cmd("SITE WHO")
        lines = screen.split("\r\n")
        self.assertEqual(lines[0], "200- [ WHO ]")
        self.assertEqual(lines[1], "+----------+----------+-------------------+------------------------------------+")
        self.assertEqual(lines[2], "| USER     | CPS   %  | ACTION            | CWD                                |")
        self.assertIn("| amy      |     0 0  | PASS              | /                                  |", lines)
        self.assertIn("| bob      |     0 0  | SITE              | /                                  |", lines)
        self.assertTrue(screen.endswith("200 WHO command successful.\r\n"), screen)

    def test_unknown_user_and_refusals_are_530(self):
        self.add("bob")
        self.start()
        c = self.client()
        self.assertEqual(c.cmd("USER nosuch"), "331 Password required for nosuch.\r\n")
        self.assertEqual(c.cmd("PASS secret"), "530 Login incorrect.\r\n")
        self.assertIn("FAILED LOGIN on nosuch from 127.0.0.1:", self.log())
        self.assertIn("no such user", self.log())
        self.assertEqual(c.cmd("LIST"), "530 Please login with USER and PASS.\r\n")

    def test_secure_login_is_checked_before_the_password(self):
        self.add("bob")
        self.site.conf += "allow_only_secure = 1;\n"
        self.site.write_conf()
        self.start()
        c = self.client(source="127.0.0.2")  # a plain connection that is not 127.0.0.1
        for password in ("secret", "wrong"):
            self.assertEqual(c.login("bob", password), "530 Only SECURE/ENCRYPTED logins permitted\r\n")
        self.assertEqual(c.cmd("LIST"), "530 Please login with USER and PASS.\r\n")
        log = self.log()
        self.assertIn("FAILED LOGIN on bob from 127.0.0.2:", log)
        self.assertIn("- not secure login", log)
        self.assertNotIn("incorrect password", log)

    def test_kick_prefix_counts_for_its_own_user_only(self):
        self.add("bob")
        self.start()
        a = self.client()
        a.login("bob")
        k = self.client()
        self.assertEqual(k.cmd("USER !bob"), "331 Password required for bob.\r\n")
        self.assertEqual(k.login("bob"), "230 User bob logged in.\r\n")
        self.assertEqual(a.cmd("SYST"), "215 UNIX Type: L8 Version: duro2zov\r\n")  # not kicked
        self.assertNotIn("auto kick", self.log())

    def test_refused_login_does_not_write_the_record(self):
        self.add("one", loginlimit=1)
        self.start()
        a = self.client()
        a.login("one")
        b = self.client()
        self.assertEqual(b.login("one"), "530 LOGIN DENIED, Only 1 logins allowed.\r\n")
        b.cmd("QUIT")
        self.assertTrue(b.closed())
        self.assertEqual(a.cmd("SITE TAGLINE kept"), "200 TAGLINE command successful.\r\n")
        a.cmd("QUIT")
        self.assertTrue(a.closed())
        self.quiesce()
        with open(self.site.path("users.dat"), "rb") as f:
            record = f.read(664)
        self.assertIn(b"kept\0", record)
        self.assertEqual(self.log().count("one logged off "), 1)


class LongLines(SiteBase):
    """A line over 256 bytes never runs on a shorter name."""

    def setUp(self):
        super().setUp()
        self.root = self.site.root
        self.site.conf += f'usechroot = "{self.root}";\nusesoftchroot = 1;\nusesetuid = 0;\n'
        self.site.write_conf()
        os.chmod(self.root, 0o777)
        self.add("boss", level="DELE")
        self.start()
        self.c = self.client()
        self.c.login("boss")

    def test_dele_rnfr_rnto_and_stor(self):
        short = "x" * (256 - len("DELE /"))
        with open(os.path.join(self.root, short), "w") as f:
            f.write("keep")
        for verb in ("DELE", "RNFR", "STOR"):
            line = f"{verb} /{short}" + "tail"
            self.assertEqual(len(line[:256]), 256)
            self.assertEqual(self.c.cmd(line), "500 Command line too long.\r\n", verb)
        self.assertEqual(self.c.cmd("RNFR /" + short[:10]), "550 " + short[:10] + ": No such file OR directory.\r\n")
        with open(os.path.join(self.root, "a"), "w") as f:
            f.write("a")
        self.assertTrue(self.c.cmd("RNFR /a").startswith("350 "))
        self.assertEqual(self.c.cmd(f"RNTO /{short}" + "tail"), "500 Command line too long.\r\n")
        self.assertEqual(sorted(os.listdir(self.root)), sorted(["a", short]))
        with open(os.path.join(self.root, short)) as f:
            self.assertEqual(f.read(), "keep")


class DownloadKick(SiteBase):
    """USER %name ends only the user's sessions whose newest data connection is a download."""

    def setUp(self):
        super().setUp()
        root = self.site.root
        self.site.conf += (f'usechroot = "{root}";\nusesoftchroot = 1;\nusesetuid = 0;\n'
                           "downloadlimit = 3;\nuploadlimit = 3;\n")
        self.site.write_conf()
        os.chmod(root, 0o777)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(256 * 1024 * 1024)  # sparse: costs no disk
        self.add("bob")
        with open(self.site.path("quota.dat"), "r+b") as f:
            f.seek(328)  # credits of record 0
            f.write(struct.pack("<q", 1 << 40))
        self.start()

    def test_percent_prefix_ends_the_downloader_only(self):
        idle, down = self.client(), self.client()
        idle.login("bob")
        down.login("bob")
        self.assertEqual(down.cmd("TYPE I"), "200 Type set to I.\r\n")
        reply = down.cmd("PASV")
        nums = [int(x) for x in re.search(r"\((\d+(?:,\d+){5})\)", reply).group(1).split(",")]
        data = socket.socket()
        data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        data.settimeout(10)
        data.connect(("127.0.0.1", nums[4] * 256 + nums[5]))
        try:
            self.assertTrue(down.cmd("RETR big.bin").startswith("150 "))
            data.recv(1024)  # it runs, and stalls: nobody reads on
            k = self.client()
            self.assertEqual(k.login("%bob"), "230 User bob logged in.\r\n")
            self.assertEqual(down.reply(), "221 Auto-kicked by %bob login\r\n")
            self.assertTrue(down.closed())
            self.assertEqual(idle.cmd("SYST"), "215 UNIX Type: L8 Version: duro2zov\r\n")
            self.assertEqual(self.log().count("bob auto kick download\n"), 1)
        finally:
            data.close()


class Idle(SiteBase):
    extra = "useridle = 1;\n"
    env = {"DAVADEZU_TEST_MINUTE": "1"}

    def test_idle_sessions_are_kicked(self):
        self.add("bob")
        self.start()
        c = self.client()
        c.login("bob")
        fresh = self.client()
        deadline = time.time() + 8
        reply = None
        while time.time() < deadline and reply is None:
            try:
                c.sock.settimeout(0.2)
                reply = c.reply()
            except socket.timeout:
                fresh.send("SYST")  # stays busy
                fresh.reply()
        self.assertEqual(reply, "421-Your idle count is reached.\r\n"
                                "421 Service not available, remote server has closed connection\r\n")
        c.sock.settimeout(5)
        self.assertTrue(c.closed())
        self.assertEqual(fresh.cmd("SYST"), "215 UNIX Type: L8 Version: duro2zov\r\n")
        self.assertIn("bob idle kicked off ", self.log())


class SiteCommands(SiteBase):
    def setUp(self):
        super().setUp()
        self.add("bob")
        self.add("amy")
        self.add("op", level="PASS")
        self.start()
        self.c = self.client()
        self.assertEqual(self.c.login("bob"), "230 User bob logged in.\r\n")

    def sitecmd(self, text):
        return self.c.cmd("SITE " + text)

    def test_dispatch_and_unknown_words(self):
        self.assertEqual(self.sitecmd(""), "500 '': command not understood.\r\n")
        self.assertEqual(self.sitecmd("FOO x"), "500 'FOO x': command not understood.\r\n")
        self.assertEqual(self.sitecmd("WHOX"), "500 'WHOX': command not understood.\r\n")
        self.assertEqual(self.sitecmd("NUKEX 3 r"), "599 You do not have access to NUKE!\r\n")
        self.assertTrue(self.sitecmd("who").startswith("200- [ WHO ]\r\n"))
        self.assertTrue(self.sitecmd("NEWS").endswith("200 NEW command successful.\r\n"))

    def test_help(self):
        screen = self.sitecmd("HELP")
        self.assertTrue(screen.startswith("200- [ HELP ]\r\n"))
        self.assertTrue(screen.endswith("200 Direct comments to root@localhost.\r\n"))
        self.assertNotEqual(self.sitecmd("HELP NUKE")[:3], "502")

    def test_tagline_colour_extra_xdupe_persist(self):
        self.assertEqual(self.sitecmd("TAGLINE  " + "t" * 40), "200 TAGLINE command successful.\r\n")
        self.assertEqual(self.sitecmd("COLOUR 1"), "200 command successful.\r\n")
        self.assertEqual(self.sitecmd("EXTRA"), "200 command successful.\r\n")
        self.assertEqual(self.sitecmd("XDUPE 3"), "200 command successful.\r\n")
        self.assertEqual(self.sitecmd("XDUPE"), "200 Extended dupe mode 3 is enabled.\r\n")
        self.assertEqual(self.sitecmd("COLOUR ON"), "200 command successful.\r\n")  # ON reads as 0
        self.c.cmd("QUIT")
        self.assertTrue(self.c.closed())
        with open(self.site.path("users.dat"), "rb") as f:
            record = f.read(664)
        self.assertIn(b"t" * 32 + b"\0", record)
        c = self.client()
        c.login("bob")
        self.assertEqual(c.cmd("SITE XDUPE"), "200 Extended dupe mode 3 is enabled.\r\n")

    def test_passwd(self):
        self.assertEqual(self.sitecmd("PASSWD wrong newpw"), "530 Login incorrect.\r\n")
        self.assertEqual(self.sitecmd("PASSWD secret newpw"), "200 PASWD command successful.\r\n")
        # The change is stored at once: nothing depends on the session's logout.
        console = self.restart(crash=True)
        c = self.client()
        self.assertEqual(c.login("bob", "secret"), "530 Login incorrect.\r\n")
        self.assertEqual(c.login("bob", "newpw"), "230 User bob logged in.\r\n")
        self.assertNotIn("newpw", console + self.site.stdout() + self.log())

    def test_setpass_needs_the_right(self):
        self.assertEqual(self.sitecmd("SETPASS amy fresh"), "599 Special privilege level too low for SETPASS.\r\n")
        op = self.client()
        op.login("op")
        self.assertEqual(op.cmd("SITE SETPASS nobody fresh"), "530 User nobody unknown.\r\n")
        self.assertEqual(op.cmd("SITE SETPASS Amy fresh"), "200 Changed password for user 'Amy'\r\n")
        self.assertEqual(self.client().login("amy", "fresh"), "230 User amy logged in.\r\n")
        self.assertIn("op changed Amy's password\n", self.site.read("admin.log"))
        self.assertNotIn("fresh", self.site.stdout() + self.log() + self.site.read("admin.log"))


if __name__ == "__main__":
    unittest.main()
