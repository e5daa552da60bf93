"""SITE MSG, WALL, REQUEST and REQFILLED of the real binary: replies, the files they leave,
hostile names, control bytes shown to others, and the announcements read by the test bot."""
import ftplib
import os
import re
import shutil
import subprocess
import time
import unittest

import fixture
from bot import Bot
from fixture import Control, Site, free_udp_port

OK = "{} command successful.\r\n"
NO_SECTION = "500 No REQUEST section defined on this site.\r\n"
WALL_USAGE = "214 Syntax: WALL [ <line> ] (Display or Add <line> to Message Wall)\r\n"
FRAME = "+" + "-" * 78 + "+\r\n"
MARKER = "-[SITE]_INCOMPLETE_50%_1_OF_2_FILES_[SITE]-"


class MessageSite(unittest.TestCase):
    extra = ""
    alice_level = 0

    def setUp(self):
        self.bot = Bot("bot secret")
        self.site = Site()
        self.root = self.site.root
        self.site.write_conf(self.site.conf + (
            f'usechroot = "{self.root}";\nusesoftchroot = 1;\nusesetuid = 0;\nuseident = 0;\n'
            f'showlastlogin = 0;\nloginlimit = 5;\nuploadlimit = 3;\ndownloadlimit = 3;\n'
            f'msgpath = "msgs";\nwallpath = "wall.txt";\nirc_src_port = {free_udp_port()};\n' + self.bot.conf() +
            'section { path = "/"; };\n'
            'section { path = "/requests"; name = "REQ"; request = on; announce = on; };\n' + self.extra))
        os.makedirs(self.site.path("msgs"))
        self.reqdir = os.path.join(self.root, "requests")
        os.makedirs(self.reqdir)
        os.makedirs(os.path.join(self.root, "archive"))
        self.site.add_user("alice", level=self.alice_level)
        self.site.add_user("bob")
        self.start()
        self.assertRegex(self.bot.line(), r"^START\|")
        self.conns = []

    def start(self):
        self.site.start()

    def tearDown(self):
        for c in self.conns:
            c.close()
        self.site.close()
        self.bot.close()

    def login(self, name="alice"):
        c = Control(self.site.port)
        self.assertTrue(c.login(name).startswith("230"), name)
        self.conns.append(c)
        return c

    def req(self, *parts):
        return os.path.join(self.reqdir, *parts)

    def lines(self):
        out = []
        while (line := self.bot.line(0.5)) is not None:
            out.append(line)
        return out

    def table(self, c, cases):
        for command, want in cases:
            with self.subTest(command=command):
                got = c.cmd(command)
                if isinstance(want, str):
                    self.assertEqual(got, want)
                else:
                    self.assertRegex(got, want)


class Messages(MessageSite):
    def msgfile(self, name):
        return self.site.path("msgs", name)

    def test_send_read_and_purge(self):
        alice = self.login("alice")
        bob = self.login("bob")
        self.table(alice, [
            ("SITE MSG bob hello there", "200 " + OK.format("Message")),
            ("SITE MSG BOB second one", "200 " + OK.format("Message")),  # the stored name names the file
            ("SITE MSG alice to myself", "200 " + OK.format("Message")),
            ("SITE MSG nobody hi", "530 User nobody unknown.\r\n"),
        ])
        with open(self.msgfile("bob")) as f:
            text = f.read()
        self.assertRegex(text, r"^Message from alice at \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n>>> hello there\n"
                               r"Message from alice at .*\n>>> second one\n$")
        self.assertEqual(sorted(os.listdir(self.site.path("msgs"))), ["alice", "bob"])
        got = bob.cmd("SITE MSG")
        lines = got.split("\r\n")
        self.assertRegex(lines[0], r"^200-Message from alice at \w{3} ")
        self.assertEqual(lines[1:], ["200->>> hello there", lines[2], "200->>> second one",
                                     "200 MSG (Messages Purged) command successful.", ""])
        self.assertFalse(os.path.exists(self.msgfile("bob")))
        self.assertEqual(bob.cmd("SITE MSG"), "200 You have no messages.\r\n")
        self.assertEqual(bob.cmd("SITE MSG   "), "200 You have no messages.\r\n")  # no name: reads

    def test_unknown_and_hostile_names_write_nothing(self):
        alice = self.login("alice")
        before = sorted(os.listdir(self.site.dir))
        for name in ("../x", "a/b", "../bob", "/etc/passwd", "..", "bob/../alice"):
            with self.subTest(name=name):
                self.assertEqual(alice.cmd(f"SITE MSG {name} evil"), f"530 User {name} unknown.\r\n")
        self.assertEqual(os.listdir(self.site.path("msgs")), [])
        self.assertEqual(sorted(os.listdir(self.site.dir)), before)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.site.dir), "x")))

    def test_control_bytes_reach_the_reader_as_question_marks(self):
        alice = self.login("alice")
        self.assertEqual(alice.cmd(b"SITE MSG bob \x1b[2J\x07gone\x7f"), "200 " + OK.format("Message"))
        with open(self.msgfile("bob"), "rb") as f:
            self.assertTrue(f.read().endswith(b">>> ?[2J?gone?\n"))
        bob = self.login("bob")
        got = bob.cmd("SITE MSG")
        self.assertIn("200->>> ?[2J?gone?\r\n", got)
        self.assertNotIn(b"\x1b", bob.raw)

    def test_new_message_notice_at_login_and_after_a_transfer(self):
        alice = self.login("alice")
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.site.port, timeout=20)
        f.login("bob", "secret")
        self.addCleanup(f.close)
        f.sendcmd("SITE EXTRA 1")
        self.assertNotIn("new messages", f.retrlines("NLST", lambda line: None))
        alice.cmd("SITE MSG bob psst")
        self.assertIn("226- You have new messages! Type SITE MSG to read.", f.retrlines("NLST", lambda line: None))
        f.sendcmd("SITE MSG")
        self.assertNotIn("new messages", f.retrlines("NLST", lambda line: None))

    def test_msg_to_a_missing_directory_is_refused(self):
        shutil.rmtree(self.site.path("msgs"))
        alice = self.login("alice")
        self.assertEqual(alice.cmd("SITE MSG bob hi"), "553 bob: Can't open for writing\r\n")


class Wall(MessageSite):
    def wall(self):
        with open(self.site.path("wall.txt"), "rb") as f:
            return f.read().decode("latin-1").splitlines()

    def test_post_show_and_ring(self):
        alice = self.login("alice")
        self.lines()
        self.table(alice, [
            ("SITE WALL hello wall", "200 " + OK.format("WALL")),
            ("SITE WALL " + "x" * 100, "200 " + OK.format("WALL")),
            ("SITE WALL    ", WALL_USAGE),
            ("SITE WALL", "200- [ WALL ]\r\n" + FRAME + " <alice> hello wall\r\n <alice> " + "x" * 70 + "\r\n" + FRAME +
             " Type SITE WALL <MESSAGE> to post a message.\r\n200-\r\n200 " + OK.format("WALL")),
        ])
        self.assertEqual(self.wall(), ["alice hello wall", "alice " + "x" * 70])
        self.assertEqual(self.lines(), ["WALL|user=alice|msg=hello wall\n", "WALL|user=alice|msg=" + "x" * 70 + "\n"])
        for i in range(11):
            alice.cmd(f"SITE WALL post {i}")
        wall = self.wall()
        self.assertEqual(len(wall), 12)
        self.assertEqual(wall[0], "alice " + "x" * 70)  # the thirteenth post dropped the oldest
        self.assertEqual(wall[-1], "alice post 10")

    def test_control_bytes_and_bars_never_reach_others_or_the_bot(self):
        alice = self.login("alice")
        self.lines()
        self.assertEqual(alice.cmd(b"SITE WALL \x1b[5mblink|RAW|x=y\x1b[0m"), "200 " + OK.format("WALL"))
        self.assertEqual(self.wall(), ["alice ?[5mblink|RAW|x=y?[0m"])
        self.assertEqual(self.lines(), ["WALL|user=alice|msg=?[5mblink!RAW!x=y?[0m\n"])
        bob = self.login("bob")
        self.assertIn(" <alice> ?[5mblink|RAW|x=y?[0m\r\n", bob.cmd("SITE WALL"))
        self.assertNotIn(b"\x1b", bob.raw)


class WallAtLogin(MessageSite):
    extra = "showlastlogin = 1;\nwalllogin = 1;\n"

    def start(self):
        # A wall file from elsewhere, with escape bytes in it.
        with open(self.site.path("wall.txt"), "wb") as f:
            f.write(b"carol \x1b[5mblink\x1b[0m\nalice plain words\n")
        with open(self.site.path("msgs", "bob"), "w") as f:
            f.write("Message from alice at Mon Jan  1 00:00:00 2024\n>>> waiting\n")
        self.site.start()

    def test_wall_and_message_notice_at_login(self):
        c = Control(self.site.port)
        self.conns.append(c)
        c.cmd("USER bob")
        got = c.cmd("PASS secret")
        self.assertIn("200- [ WALL ]\r\n" + FRAME + " <carol> ?[5mblink?[0m\r\n <alice> plain words\r\n" + FRAME, got)
        self.assertIn("230-bob has messages waiting. (SITE MSG)\r\n", got)
        self.assertTrue(got.endswith("230 User bob logged in.\r\n"))
        self.assertNotIn(b"\x1b", c.raw)


class Tagline(MessageSite):
    alice_level = "GROUP"

    def start(self):
        with open(self.site.path("groups.dat"), "wb") as f:
            f.write(b"GR01" + fixture.group_record("grp", 1, ["alice", "bob"]))
        self.site.start()

    def test_control_bytes_of_a_tagline_reach_others_as_question_marks(self):
        bob = self.login("bob")
        self.assertEqual(bob.cmd(b"SITE TAGLINE \x1b[31mred\x07"), "200 " + OK.format("TAGLINE"))
        alice = self.login("alice")
        got = alice.cmd("SITE GROUPINFO grp")
        self.assertIn("| bob         | ?[31mred?", got)
        self.assertNotIn(b"\x1b", alice.raw)
        self.assertEqual(bob.cmd("QUIT")[:3], "221")
        self.assertTrue(bob.closed())
        with open(self.site.path("users.dat"), "rb") as f:
            f.seek(664 + 452)  # bob's record, its tagline
            self.assertEqual(f.read(34).rstrip(b"\0"), b"?[31mred?")


class Requests(MessageSite):
    def test_make_and_list(self):
        alice = self.login("alice")
        self.lines()
        self.table(alice, [
            ("SITE REQUEST Some.Movie", "250 MKD command successful.\r\n"),
            ("SITE REQUEST Other", "250 MKD command successful.\r\n"),
            ("SITE REQUEST Other", "550 File exists.\r\n"),
            ("SITE REQUEST", re.compile(
                r"^200-Currently active requests in '/requests'\.\.\.\r\n"
                r"( '(Some\.Movie|Other)' by \w+ created .* ago\.\r\n){2}"
                r"200 REQUEST command successful\.\r\n$")),
        ])
        self.assertEqual(sorted(os.listdir(self.reqdir)), ["REQUEST-Other", "REQUEST-Some.Movie"])
        self.assertEqual(self.lines(), ["MKD|section=REQ|user=alice|dir=REQUEST-Some.Movie|time=screwyou\n",
                                        "MKD|section=REQ|user=alice|dir=REQUEST-Other|time=screwyou\n"])
        # Inside a request section the request goes under the working directory.
        os.makedirs(self.req("movies"))
        self.assertTrue(alice.cmd("CWD /requests/movies").endswith("250 CWD command successful.\r\n"))
        self.assertEqual(alice.cmd("SITE REQUEST Deep"), "250 MKD command successful.\r\n")
        self.assertTrue(os.path.isdir(self.req("movies", "REQUEST-Deep")))

    def test_request_names_are_one_component(self):
        alice = self.login("alice")
        for name in ("a/b", "../../archive/x", "/x", "x/"):
            with self.subTest(name=name):
                self.assertEqual(alice.cmd(f"SITE REQUEST {name}"),
                                 f"550 {name}: A request is named by one directory name.\r\n")
                self.assertEqual(alice.cmd(f"SITE REQFILLED {name}"),
                                 f"550 {name}: A request is named by one directory name.\r\n")
        self.assertEqual(os.listdir(self.reqdir), [])
        self.assertEqual(os.listdir(os.path.join(self.root, "archive")), [])

    def fill_case(self, name, tree):
        base = self.req("REQUEST-" + name)
        for rel, kind in tree:
            p = os.path.join(base, rel)
            if kind == "dir":
                os.makedirs(p, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(p), exist_ok=True)
                open(p, "w").close()

    def test_fill_table(self):
        os.makedirs(self.req("REQUEST-Empty"))
        self.fill_case("Half", [("CD1/a.r00", "file"), ("CD1/" + MARKER, "file")])
        self.fill_case("Deep", [("a/b/c/" + MARKER, "file"), ("a/b/c/x.r00", "file")])
        self.fill_case("Done", [("CD1/a.r00", "file"), ("CD2/b.r00", "file"), ("Done.nfo", "file")])
        self.fill_case("Second", [("x.r00", "file")])
        deep = "/".join(c * 200 for c in "abcdef")  # deeper than a path of the walk can name
        self.fill_case("Long", [(deep + "/" + MARKER, "file"), ("x.r00", "file")])
        self.fill_case("Taken", [("x.r00", "file")])
        os.makedirs(self.req("FILLED-Taken"))
        archive = os.path.join(self.root, "archive", "Stuff")
        os.makedirs(archive)
        open(os.path.join(archive, "keep.r00"), "w").close()
        os.symlink("../archive/Stuff", self.req("REQUEST-Link"))
        alice = self.login("alice")
        self.lines()
        self.table(alice, [
            ("SITE REQFILLED", "502 Sorry, no help for 'FILL'.\r\n"),
            ("SITE REQFILLED Nope", "550 Nope: No such file OR directory.\r\n"),
            ("SITE REQFILLED Empty", "550 Empty: No such file OR directory.\r\n"),
            ("SITE REQFILLED Half", "500 Request 'Half' is listed as incomplete. (1)\r\n"),
            ("SITE REQFILLED REQUEST-Deep", "500 Request 'REQUEST-Deep' is listed as incomplete. (1)\r\n"),
            ("SITE REQFILLED Link", "550 Link: No such file OR directory.\r\n"),
            ("SITE REQFILLED Long", "550 Request 'Long' holds a directory that cannot be read, not filled.\r\n"),
            # The target is taken: one 550 and no "200-" line before it; both stay.
            ("SITE REQFILLED Taken", "550 Taken: No such file OR directory.\r\n"),
            ("SITE REQFILLED Done", "200-Request appears to be complete.\r\n200 " + OK.format("REQFILLED")),
            ("SITE REQFILLED REQUEST-Second", "200-Request appears to be complete.\r\n200 " + OK.format("REQFILLED")),
            ("SITE REQFILLED Done", "550 Done: No such file OR directory.\r\n"),
        ])
        self.assertEqual(sorted(os.listdir(self.reqdir)), [
            "FILLED-Done", "FILLED-Second", "FILLED-Taken", "REQUEST-Deep", "REQUEST-Empty", "REQUEST-Half",
            "REQUEST-Link", "REQUEST-Long", "REQUEST-Taken"])
        self.assertEqual(sorted(os.listdir(self.req("FILLED-Done"))), ["CD1", "CD2", "Done.nfo"])
        self.assertEqual(os.listdir(self.req("FILLED-Taken")), [])
        self.assertEqual(os.listdir(archive), ["keep.r00"])
        self.assertEqual(self.lines(), ["FILLED|section=REQ|user=alice|dir=FILLED-Done\n",
                                        "FILLED|section=REQ|user=alice|dir=FILLED-Second\n"])

    def test_made_and_filled_request_is_announced(self):
        alice = self.login("alice")
        self.lines()
        self.assertEqual(alice.cmd("SITE REQUEST Wanted|x"), "250 MKD command successful.\r\n")
        open(self.req("REQUEST-Wanted|x", "w.r00"), "w").close()
        self.assertEqual(alice.cmd("SITE REQFILLED Wanted|x"),
                         "200-Request appears to be complete.\r\n200 " + OK.format("REQFILLED"))
        self.assertEqual(self.lines(), ["MKD|section=REQ|user=alice|dir=REQUEST-Wanted!x|time=screwyou\n",
                                        "FILLED|section=REQ|user=alice|dir=FILLED-Wanted!x\n"])


class Disabled(unittest.TestCase):
    """No msgpath and no request section."""

    def test_disabled_replies(self):
        with Site() as s:
            s.write_conf(s.conf + f'usechroot = "{s.root}";\nusesoftchroot = 1;\nusesetuid = 0;\nuseident = 0;\n'
                         'showlastlogin = 0;\nloginlimit = 3;\nsection { path = "/"; };\n')
            s.add_user("alice")
            s.add_user("bob")
            s.start()
            c = Control(s.port)
            c.login("alice")
            for command, want in [("SITE MSG bob hi", "560 Message System Disabled.\r\n"),
                                  ("SITE MSG", "560 Message System Disabled.\r\n"),
                                  ("SITE REQUEST x", NO_SECTION), ("SITE REQUEST", NO_SECTION),
                                  ("SITE REQFILLED x", NO_SECTION)]:
                with self.subTest(command=command):
                    self.assertEqual(c.cmd(command), want)
            self.assertEqual(os.listdir(s.root), [])
            c.close()

    def test_without_a_served_root_no_request_is_made(self):
        with Site() as s:
            outside = os.path.join(s.dir, "outside")
            os.makedirs(outside)
            s.write_conf(s.conf + 'usesetuid = 0;\nuseident = 0;\nshowlastlogin = 0;\nloginlimit = 3;\n'
                         f'section {{ path = "/"; }};\nsection {{ path = "{outside}"; request = on; }};\n')
            s.add_user("alice")
            s.start()
            c = Control(s.port)
            c.login("alice")
            self.assertEqual(c.cmd("SITE REQUEST x"), "550 x: No such file OR directory.\r\n")
            self.assertEqual(os.listdir(outside), [])
            c.close()


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class UnreadableFill(MessageSite):
    """The server's own identity is not root, so a directory of mode 0 cannot be walked: the
    fill is refused, never counted as complete."""
    extra = "usesetuid = 1;\nuseridstart = 10000;\n"

    def start(self):
        for d in (self.site.dir, self.root, self.reqdir, self.site.path("msgs")):
            os.chmod(d, 0o755)
        s = self.site
        s.conf = s.conf.replace("usesetuid = 0;", "")
        s.write_conf()
        s.out = open(s.path("stdout.txt"), "w+")
        s.err = open(s.path("stderr.txt"), "w+")
        s.proc = subprocess.Popen(["setpriv", "--ruid=65534", "--euid=0", "--", fixture.BIN, "-v"], cwd=s.dir,
                                  stdout=s.out, stderr=s.err, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        s.wait_listening()

    def test_unreadable_subdirectory_refuses_the_fill(self):
        base = self.req("REQUEST-Hidden")
        os.makedirs(os.path.join(base, "CD1"))
        os.makedirs(os.path.join(base, "locked"))
        open(os.path.join(base, "CD1", "a.r00"), "w").close()
        open(os.path.join(base, "locked", MARKER), "w").close()
        os.chmod(os.path.join(base, "locked"), 0)
        alice = self.login("alice")
        self.assertEqual(alice.cmd("SITE REQFILLED Hidden"),
                         "550 Request 'Hidden' holds a directory that cannot be read, not filled.\r\n")
        self.assertTrue(os.path.isdir(base))
        os.chmod(os.path.join(base, "locked"), 0o755)
        self.assertEqual(alice.cmd("SITE REQFILLED Hidden"), "500 Request 'Hidden' is listed as incomplete. (1)\r\n")
        os.unlink(os.path.join(base, "locked", MARKER))
        self.assertEqual(alice.cmd("SITE REQFILLED Hidden"),
                         "200-Request appears to be complete.\r\n200 " + OK.format("REQFILLED"))
        self.assertTrue(os.path.isdir(self.req("FILLED-Hidden")))
        # Messages under this identity: written as root, read back and purged.
        self.assertEqual(alice.cmd("SITE MSG bob hi"), "200 " + OK.format("Message"))
        bob = self.login("bob")
        self.assertTrue(bob.cmd("SITE MSG").endswith("200 MSG (Messages Purged) command successful.\r\n"))
        self.assertFalse(os.path.exists(self.site.path("msgs", "bob")))


if __name__ == "__main__":
    unittest.main()
