"""Paths of the real binary: CWD, CDUP and PWD with .message files, MKD, RMD and DELE with rights,
SIZE and MDTM, the wall, private group directories, paths outside the root and the identity switches."""
import calendar
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

import fixture
from fixture import Control, Site, group_record

AS_ROOT = os.geteuid() == 0
UID0 = 10000  # useridstart: the first user record's uid


class Client(Control):
    def login(self, name, password="secret"):
        self.cmd("USER " + name)
        reply = self.cmd("PASS " + password)
        assert f"\r\n230 User {name} logged in.\r\n" in "\r\n" + reply, reply
        return reply


class PathSite(unittest.TestCase):
    extra = ""
    soft = 1  # usesoftchroot
    users = (("alice", "0"), ("bob", "0"), ("boss", "DELE"))  # record 0, 1, 2

    def setUp(self):
        self.site = Site()
        self.root = self.site.root
        self.site.write_conf(self.site.conf + f'usechroot = "{self.root}";\nusesoftchroot = {self.soft};\nloginlimit = 3;\nuploadlimit = 3;\ndownloadlimit = 3;\n'
                             + self.extra.replace("@ROOT@", self.root))
        os.chmod(self.site.dir, 0o755)
        os.chmod(self.root, 0o777)
        self.clients = []
        for name, level in self.users:
            self.site.add_user(name, level=level)

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.site.close()

    def client(self, name=None):
        c = Client(self.site.port)
        self.clients.append(c)
        if name:
            c.login(name)
        return c

    def mkdir(self, rel, mode=0o777, uid=None):
        p = os.path.join(self.root, rel)
        os.makedirs(p, exist_ok=True)
        os.chmod(p, mode)
        if uid is not None:
            os.chown(p, uid, -1)
        return p

    def put(self, rel, data="hello", uid=None, mode=0o666):
        p = os.path.join(self.root, rel)
        with open(p, "w") as f:
            f.write(data)
        os.chmod(p, mode)
        if uid is not None:
            os.chown(p, uid, -1)
        return p


class Moving(PathSite):
    extra = "showlastlogin = 1;\n"

    def test_cwd_cdup_pwd_and_message(self):
        self.mkdir("pub")
        self.mkdir("pub/sub")
        self.put("pub/.message", "Welcome to pub\r\n" + "x" * 300 + "\n")
        self.site.start()
        c = self.client("alice")
        self.assertEqual(c.cmd("PWD"), '257 "/" is current directory.\r\n')
        r = c.cmd("CWD pub")
        lines = r.splitlines()
        self.assertEqual(lines[0], "250-Welcome to pub ")
        self.assertEqual(lines[1], "250-" + "x" * 255)
        self.assertEqual(lines[2], "250-" + "x" * 45)
        self.assertRegex(lines[3], r"^250-Available space: \d+\.\d\d MB\.$")
        self.assertEqual(lines[4], "250 CWD command successful.")
        self.assertEqual(c.cmd("XPWD"), '257 "/pub/" is current directory.\r\n')
        # Within one file system the free-space line comes once.
        self.assertEqual(c.cmd("CWD sub"), "250 CWD command successful.\r\n")
        self.assertEqual(c.cmd("PWD"), '257 "/pub/sub/" is current directory.\r\n')
        self.assertIn("250-Welcome to pub", c.cmd("CDUP"))
        self.assertEqual(c.cmd("PWD"), '257 "/pub/" is current directory.\r\n')
        c.cmd("CDUP")
        self.assertEqual(c.cmd("CDUP"), "250 CWD command successful.\r\n")  # stays at the top
        self.assertEqual(c.cmd("PWD"), '257 "/" is current directory.\r\n')
        self.assertEqual(c.cmd("CWD /pub/../../.."), "250 CWD command successful.\r\n")
        self.assertEqual(c.cmd("PWD"), '257 "/" is current directory.\r\n')
        self.assertEqual(c.cmd("CWD nowhere"), "550 nowhere: Not a directory.\r\n")
        self.assertEqual(c.cmd("CWD"), "550 : No such file OR directory.\r\n")

    def test_smart_cwd(self):
        self.mkdir("pub/Release1")
        self.mkdir("pub/sub/xtra")
        self.site.start()
        c = self.client("alice")
        c.cmd("CWD /pub")
        r = c.cmd("CWD rel*")
        self.assertTrue(r.startswith("250-Path expanded to '/Release1'\r\n"), r)
        self.assertTrue(r.endswith("250 CWD command successful.\r\n"), r)
        self.assertEqual(c.cmd("PWD"), '257 "/pub/Release1/" is current directory.\r\n')
        c.cmd("CWD /pub")
        r = c.cmd("CWD sub/X*")
        self.assertTrue(r.startswith("250-Path expanded to 'sub/xtra/'\r\n"), r)
        self.assertEqual(c.cmd("PWD"), '257 "/pub/sub/xtra/" is current directory.\r\n')

    def test_type_rest_noop_abor(self):
        self.site.start()
        c = self.client("alice")
        self.assertEqual(c.cmd("TYPE i"), "200 Type set to I.\r\n")
        self.assertEqual(c.cmd("TYPE A"), "200 Type set to A.\r\n")
        self.assertEqual(c.cmd("TYPE E"), "500 'TYPE': command not understood.\r\n")
        self.assertEqual(c.cmd("TYPE"), "214 Syntax: TYPE <sp> [ A | E | I | L ]\r\n")
        self.assertEqual(c.cmd("REST   1234567890123"),
                         "350 Restarting at 1234567890123. Send STORE or RETRIEVE to initiate transfer.\r\n")
        self.assertTrue(c.cmd("REST abc").startswith("501 "))
        self.assertEqual(c.cmd("NOOP"), "200 NOOP command successful.\r\n")
        self.assertEqual(c.cmd("ABOR"), "225 ABOR command successful. Ofcourse there was nothing to abort.\r\n")


class Status(PathSite):
    extra = 'msgpath = "msgs";\n'

    def test_stat_and_waiting_messages(self):
        self.mkdir("pub")
        self.put("pub/a.txt", "abc")
        os.makedirs(self.site.path("msgs"))
        with open(self.site.path("msgs", "alice"), "w") as f:
            f.write("hi\n")
        self.site.start()
        c = self.client()
        c.cmd("USER alice")
        self.assertIn("230-alice has messages waiting. (SITE MSG)\r\n", c.cmd("PASS secret"))
        r = c.cmd("STAT")
        self.assertTrue(r.startswith("211-127.0.0.1 FTP server status:\r\n    Version DavaDEZU 3.17 build 512 "), r)
        self.assertIn("    Logged in as alice\r\n    TYPE: ASCII, FORM: notimp;", r)
        self.assertIn("    0 active data connections\r\n", r)
        self.assertTrue(r.endswith("211 End of status\r\n"), r)
        r = c.cmd("STAT -la /pub")
        lines = r.splitlines()
        self.assertEqual(lines[0], "213-Status of /pub/:")
        self.assertTrue(any(l.startswith(" -") and l.endswith("a.txt") for l in lines), r)
        self.assertEqual(lines[-1], "213 End of status")
        # the listing refuses the path with its own reply, the only one
        self.assertTrue(c.cmd("STAT -la /nowhere/../../../..").startswith("581 "))
        self.assertEqual(c.cmd("NOOP"), "200 NOOP command successful.\r\n")


@unittest.skipUnless(AS_ROOT, "needs root for chroot()")
class RealChroot(PathSite):
    soft = 0

    def test_paths_under_a_real_chroot(self):
        self.mkdir("pub")
        self.put("pub/inside", "12345")
        self.site.start()
        c = self.client("alice")
        self.assertEqual(c.cmd("SIZE /pub/inside"), "213 5\r\n")
        self.assertTrue(c.cmd("CWD pub").endswith("250 CWD command successful.\r\n"))
        self.assertEqual(c.cmd("SIZE inside"), "213 5\r\n")
        self.assertEqual(c.cmd("SIZE ../../../pub/inside"), "213 5\r\n")  # ".." stops at the top
        self.assertEqual(c.cmd("MKD made"), "250 MKD command successful.\r\n")
        c.cmd("NOOP")
        self.assertEqual(os.stat(os.path.join(self.root, "pub", "made")).st_uid, UID0)
        self.assertIn("MKD alice pub/made", self.site.read("xfer.log"))
        self.assertNotIn("Enabling software chroot", self.site.stdout())


class Expand(PathSite):
    extra = ('section { path = "/"; };\n'
             'section { path = "/links"; expand = "arch"; };\n'
             'section { path = "/mp3"; smartpath = "mp3*"; };\n'
             'section { path = "/priv"; groups = "ABC"; };\n')

    def test_expansion_and_smart_path(self):
        self.mkdir("archive/2020")
        self.mkdir("links")
        self.mkdir("mp3")
        self.mkdir("priv")
        with open(self.site.path("groups.dat"), "wb") as f:
            f.write(b"GR01" + group_record("ABC", 1, ["alice"]))
        os.symlink("../archive/2020", os.path.join(self.root, "links", "arch"))
        self.site.start()
        c = self.client("alice")
        r = c.cmd("CWD /links/arch")
        self.assertTrue(r.startswith("250-Path expanded to '/archive/2020/'\r\n"), r)
        self.assertTrue(r.endswith("250 CWD command successful.\r\n"), r)
        self.assertEqual(c.cmd("PWD"), '257 "/archive/2020/" is current directory.\r\n')
        # No such directory, but a section's smart path names one.
        self.assertTrue(c.cmd("CWD /mp3stuff").endswith("250 CWD command successful.\r\n"))
        self.assertEqual(c.cmd("PWD"), '257 "/mp3/" is current directory.\r\n')
        # A grouped section lets in its members only.
        self.assertTrue(c.cmd("CWD /priv").endswith("250 CWD command successful.\r\n"))
        bob = self.client("bob")
        self.assertEqual(bob.cmd("CWD /priv"), "581 You are not a member of group required for this section\r\n")
        self.assertEqual(bob.cmd("PWD"), '257 "/" is current directory.\r\n')


class Uploads(PathSite):
    extra = 'section { path = "/"; denyfile = "*.exe"; };\n'

    def pasv(self, c):
        r = c.cmd("PASV")
        nums = [int(x) for x in re.search(r"\((\d+(?:,\d+){5})\)", r).group(1).split(",")]
        return socket.create_connection(("127.0.0.1", nums[4] * 256 + nums[5]), timeout=10)

    def test_one_writer_per_file_and_denied_names(self):
        self.site.start()
        first, second = self.client("alice"), self.client("bob")
        d1 = self.pasv(first)
        r = first.cmd("STOR same.bin")
        self.assertTrue(r.startswith("150 "), r)
        d1.sendall(b"x" * 1000)
        d2 = self.pasv(second)
        self.assertEqual(second.cmd("STOR same.bin"), "553 same.bin: Can't open for writing\r\n")
        d2.close()
        d1.close()
        self.assertTrue(first.reply().startswith("226"))
        self.assertEqual(os.path.getsize(os.path.join(self.root, "same.bin")), 1000)
        d1 = self.pasv(first)  # the file is free again
        self.assertTrue(first.cmd("APPE same.bin").startswith("150 "))
        d1.sendall(b"y" * 10)
        d1.close()
        self.assertTrue(first.reply().startswith("226"))
        self.assertEqual(os.path.getsize(os.path.join(self.root, "same.bin")), 1010)
        self.pasv(second).close()
        self.assertEqual(second.cmd("STOR tool.exe"), "550 File 'tool.exe' is denied from being uploaded.\r\n")
        self.assertFalse(os.path.exists(os.path.join(self.root, "tool.exe")))


class Downloads(PathSite):
    extra = "userquotadaily = 1024;\n"

    def test_only_regular_files_and_settable_offsets(self):
        self.mkdir("pub")
        self.put("pub/five.txt", "12345")
        os.mkfifo(os.path.join(self.root, "pub/fifo"))
        self.site.start()
        c = self.client("alice")
        # A directory or a special file is no download (a FIFO would hang the server).
        for name in ("/pub", "/pub/", "/pub/fifo"):
            with self.subTest(name):
                d = Uploads.pasv(self, c)
                self.assertTrue(c.cmd("RETR " + name).startswith("550 "), name)
                d.close()
        # An offset past the end cannot be set: refused, nothing sent from 0.
        d = Uploads.pasv(self, c)
        self.assertEqual(c.cmd("REST 6"), "350 Restarting at 6. Send STORE or RETRIEVE to initiate transfer.\r\n")
        self.assertEqual(c.cmd("RETR /pub/five.txt"), "554 Restart position 6 cannot be set.\r\n")
        d.close()
        # The refused offset is gone: the next download starts at 0.
        d = Uploads.pasv(self, c)
        self.assertTrue(c.cmd("RETR /pub/five.txt").startswith("150 "))
        data = b""
        while chunk := d.recv(100):
            data += chunk
        self.assertEqual(data, b"12345")
        self.assertTrue(c.reply().startswith("226"))

    def test_free_space_is_what_users_may_fill(self):
        self.mkdir("pub")
        self.site.start()
        c = self.client("alice")
        line = c.cmd("CWD pub").splitlines()[0]
        shown = float(re.match(r"250-Available space: (\d+\.\d\d) MB\.", line).group(1))
        v = os.statvfs(self.root)
        self.assertAlmostEqual(shown, v.f_bavail * v.f_frsize / 1048576.0, delta=64.0)


class Outside(PathSite):
    def test_paths_outside_the_root_are_refused(self):
        self.put("inside", "12345")
        sibling = self.site.root + "X"
        os.makedirs(sibling)
        with open(os.path.join(sibling, "secret"), "w") as f:
            f.write("secret")
        outside = self.site.path("outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "passwd"), "w") as f:
            f.write("root:x:0:0")
        self.mkdir("pub")
        os.symlink(outside, os.path.join(self.root, "pub", "out"))
        self.site.start()
        c = self.client("alice")
        self.assertEqual(c.cmd("SIZE inside"), "213 5\r\n")
        self.assertEqual(c.cmd("SIZE " + self.root + "/inside"), "213 5\r\n")  # the root text is not doubled
        self.assertEqual(c.cmd("SIZE ../siteX/secret"), "550 secret: No such file OR directory.\r\n")
        self.assertEqual(c.cmd("SIZE ../../../../../../../etc/passwd"), "550 passwd: No such file OR directory.\r\n")
        self.assertEqual(c.cmd("SIZE " + self.root + "/../outside/passwd"),
                         "550 passwd: No such file OR directory.\r\n")
        self.assertEqual(c.cmd("SIZE /pub/out/passwd"), "550 passwd: No such file OR directory.\r\n")
        self.assertEqual(c.cmd("MDTM /pub/out/passwd"), "550 passwd: No such file OR directory.\r\n")
        self.assertEqual(c.cmd("CWD /pub/out"), "550 out: Not a directory.\r\n")
        self.assertEqual(c.cmd("DELE /pub/out/passwd"), "550 : No such file OR directory.\r\n")
        self.assertEqual(c.cmd("MKD /pub/out/new"), "550 : No such file OR directory.\r\n")
        self.assertTrue(os.path.exists(os.path.join(outside, "passwd")))
        self.assertFalse(os.path.exists(os.path.join(outside, "new")))


class SizeAndTime(PathSite):
    def test_size_and_mdtm(self):
        self.mkdir("pub")
        p = self.put("pub/file.bin", "x" * 1234)
        stamp = calendar.timegm((2020, 1, 2, 3, 4, 5, 0, 0, 0))
        os.utime(p, (stamp, stamp))
        self.site.start()
        c = self.client("alice")
        self.assertEqual(c.cmd("SIZE /pub/file.bin"), "213 1234\r\n")
        self.assertEqual(c.cmd("SIZE /pub"), "550 Not a plain file.\r\n")
        self.assertEqual(c.cmd("SIZE /pub/none"), "550 none: No such file OR directory.\r\n")
        self.assertEqual(c.cmd("SIZE"), "214 Syntax: SIZE <sp> (Display SIZE of file in bytes)\r\n")
        self.assertEqual(c.cmd("MDTM pub/file.bin"), "213 20200102030405\r\n")
        self.assertEqual(c.cmd("MDTM pub"), "550 pub: not a plain file.\r\n")
        self.assertEqual(c.cmd("MDTM pub/none"), "550 none: No such file OR directory.\r\n")


@unittest.skipUnless(AS_ROOT, "needs root to give files to the users")
class Changes(PathSite):
    extra = ('mkdirstring = "[%s]-created%";\n'
             'section { path = "/"; };\n'
             'section { path = "/up*"; uppercasedir = on; convertmkdspace = on; };\n')

    def test_mkd_and_rmd(self):
        self.mkdir("up")
        self.site.start()
        alice = self.client("alice")
        bob = self.client("bob")
        self.assertEqual(alice.cmd("MKD newdir"), "250 MKD command successful.\r\n")
        alice.cmd("NOOP")  # the marker, the owner and the log line come after the reply
        made = os.path.join(self.root, "newdir")
        self.assertTrue(os.path.isdir(made))
        self.assertTrue(os.path.isfile(os.path.join(made, "[alice]-created%")))
        self.assertEqual(os.stat(made).st_uid, UID0)
        self.assertEqual(alice.cmd("MKD newdir"), "550 File exists.\r\n")
        self.assertEqual(alice.cmd("MKD"), "214 Syntax: MKD <sp> path-name\r\n")
        self.assertEqual(alice.cmd("MKD ../../x"), "550 : No such file OR directory.\r\n")
        self.assertEqual(alice.cmd("MKD /up/new dir"), "250 MKD command successful.\r\n")
        alice.cmd("NOOP")
        self.assertTrue(os.path.isdir(os.path.join(self.root, "up", "New_dir")))
        self.assertIn("MKD alice newdir", self.site.read("xfer.log"))

        os.unlink(os.path.join(made, "[alice]-created%"))
        self.assertEqual(bob.cmd("RMD newdir"), "550 Permission denied.\r\n")
        self.assertEqual(alice.cmd("RMD newdir"), "250 RMD command successful.\r\n")
        self.assertFalse(os.path.exists(made))
        self.assertEqual(alice.cmd("RMD newdir"), "550 Permission denied.\r\n")  # no owner any more
        self.assertIn("RMD alice newdir", self.site.read("xfer.log"))

    def test_rmd_of_a_release_with_only_race_state(self):
        rel = self.mkdir("rls", uid=UID0)
        self.put("rls/.racestats-rls", "state", uid=UID0)
        self.site.start()
        c = self.client("alice")
        self.assertEqual(c.cmd("RMD rls"), "250 RMD command successful.\r\n")
        self.assertFalse(os.path.exists(rel))
        self.assertIn("TEST race deletebad", self.site.read("xfer.log"))

    def test_rmd_of_a_full_directory_fails(self):
        self.mkdir("full", uid=UID0)
        self.put("full/file")
        self.site.start()
        c = self.client("alice")
        self.assertEqual(c.cmd("RMD full"), "550 FAILED: Directory not empty\r\n")

    def test_dele_rights(self):
        self.mkdir("pub")
        self.put("pub/alices", uid=UID0)
        self.put("pub/other", uid=UID0)
        self.site.start()
        alice, bob, boss = self.client("alice"), self.client("bob"), self.client("boss")
        self.assertEqual(bob.cmd("DELE /pub/alices"), "550 Permission denied.\r\n")
        self.assertTrue(os.path.exists(os.path.join(self.root, "pub/alices")))
        self.assertEqual(alice.cmd("DELE /pub/alices"), "250 DELE command successful.\r\n")
        self.assertFalse(os.path.exists(os.path.join(self.root, "pub/alices")))
        self.assertEqual(boss.cmd("DELE /pub/other"), "250 DELE command successful.\r\n")
        self.assertEqual(boss.cmd("DELE /pub/other"), "550 other: No such file OR directory.\r\n")
        self.assertEqual(boss.cmd("DELE"), "214 Syntax: DELE <sp> file-name\r\n")
        self.assertEqual(boss.cmd("DELE ../../x"), "550 : No such file OR directory.\r\n")
        log = self.site.read("xfer.log")
        self.assertIn("DELE alice pub/alices", log)
        self.assertIn("DELE boss pub/other", log)


class Groups(PathSite):
    extra = 'grouppath = "@ROOT@/groups";\n'

    def test_group_directories_are_private(self):
        with open(self.site.path("groups.dat"), "wb") as f:
            f.write(b"GR01" + group_record("ABC", 1, ["alice"]) + group_record("XYZ", 2, ["bob"]))
        self.mkdir("groups/ABC")
        self.put("groups/ABC/file", "abc")
        self.site.start()
        alice, bob = self.client("alice"), self.client("bob")
        self.assertTrue(alice.cmd("CWD /groups/ABC").endswith("250 CWD command successful.\r\n"))
        self.assertEqual(alice.cmd("SIZE file"), "213 3\r\n")
        self.assertEqual(bob.cmd("CWD /groups/ABC"), "550 ABC: Not a directory.\r\n")
        self.assertEqual(bob.cmd("CWD /GROUPS/abc"), "550 abc: Not a directory.\r\n")
        bob.cmd("CWD /groups")
        self.assertEqual(bob.cmd("CWD AB*"), "550 AB*: Not a directory.\r\n")  # smart CWD too
        self.assertEqual(bob.cmd("PWD"), '257 "/groups/" is current directory.\r\n')
        self.assertEqual(bob.cmd("SIZE /groups/ABC/file"), "550 file: No such file OR directory.\r\n")
        self.assertEqual(bob.cmd("MKD /groups/ABC/x"), "550 : No such file OR directory.\r\n")
        self.assertEqual(bob.cmd("DELE ABC/file"), "550 : No such file OR directory.\r\n")
        self.assertTrue(os.path.exists(os.path.join(self.root, "groups/ABC/file")))


class Wall(PathSite):
    extra = 'wallpath = "wall.txt";\nwalllogin = 1;\n'

    def test_wall_at_login_keeps_twelve(self):
        with open(self.site.path("wall.txt"), "w") as f:
            for i in range(15):
                f.write(f"user{i} message number {i}\n")
        self.site.start()
        c = Client(self.site.port)
        self.clients.append(c)
        r = c.login("alice")
        self.assertIn("200- [ WALL ]", r)
        entries = [m.groups() for m in map(re.compile(r"^ <(user\d+)> (message number \d+)$").match,
                                           r.splitlines()) if m]
        self.assertEqual(len(entries), 12)
        self.assertEqual(entries[0], ("user0", "message number 0"))
        self.assertNotIn("user12", r)


@unittest.skipUnless(AS_ROOT and shutil.which("setpriv"), "needs root and setpriv")
class Identity(PathSite):
    """The server started with a real user id that is not root: switches really change the identity."""
    NOBODY = 65534

    def start_unprivileged(self):
        s = self.site
        s.out = open(s.path("stdout.txt"), "w+")
        s.err = open(s.path("stderr.txt"), "w+")
        s.proc = subprocess.Popen(["setpriv", f"--ruid={self.NOBODY}", "--euid=0", "--", fixture.BIN, "-v"],
                                  cwd=s.dir, stdout=s.out, stderr=s.err,
                                  env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        s.wait_listening()

    def uids(self):
        with open(f"/proc/{self.site.proc.pid}/status") as f:
            for line in f:
                if line.startswith("Uid:"):
                    return [int(x) for x in line.split()[1:]]
        return []

    def test_switches(self):
        self.mkdir("locked", 0o755)                      # only root may change it
        self.put("locked/bobs", uid=UID0 + 1)
        self.mkdir("bobsdir", 0o755, uid=UID0 + 1)       # only bob's uid may change it
        self.put("bobsdir/mine", uid=UID0 + 1)
        self.put("locked/boss-target", uid=UID0)
        self.start_unprivileged()
        real, eff = self.uids()[:2]
        self.assertEqual((real, eff), (self.NOBODY, self.NOBODY))
        alice, bob, boss = self.client("alice"), self.client("bob"), self.client("boss")
        self.assertEqual(alice.cmd("MKD made"), "250 MKD command successful.\r\n")
        alice.cmd("NOOP")
        self.assertEqual(os.stat(os.path.join(self.root, "made")).st_uid, UID0)
        # The owner deletes as himself: allowed in his directory, refused by the system elsewhere.
        self.assertEqual(bob.cmd("DELE /bobsdir/mine"), "250 DELE command successful.\r\n")
        self.assertEqual(bob.cmd("DELE /locked/bobs"), "550 Permission denied.\r\n")
        self.assertTrue(os.path.exists(os.path.join(self.root, "locked/bobs")))
        # A user with the right deletes as root.
        self.assertEqual(boss.cmd("DELE /locked/boss-target"), "250 DELE command successful.\r\n")
        self.assertEqual(self.uids()[:2], [self.NOBODY, self.NOBODY])
        self.assertNotIn("chown disabled", self.site.stdout())


if __name__ == "__main__":
    unittest.main()
