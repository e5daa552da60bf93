"""Custom SITE commands: TEXT files and EXEC programs relayed in one 200 block, through the real binary."""
import os
import shutil
import signal
import subprocess
import time
import unittest

import fixture
from fixture import Control as Client, Site, group_record

UID0 = 10000  # useridstart: uid of user record 0

PROGRAMS = {
    "args.sh": 'for a in "$@"; do printf "<%s>\\n" "$a"; done\n',
    "ids.sh": "/usr/bin/id -u\n/usr/bin/id -g\n",
    "fail.sh": "echo one\necho two\nexit 3\n",
    "many.sh": 'i=1; while [ $i -le 60 ]; do echo "line $i"; i=$((i+1)); done\n',
    "long.sh": "printf '%03000d\\n' 7\necho after\n",
    "slow.sh": "echo a\n/bin/sleep 1\necho b\n",
    "hang.sh": 'echo started\n/bin/sleep 1000 &\necho $! > "$1"\nwait\n',
    "stderr.sh": "echo out\necho err >&2\n",
}


def command(name, program, args=None, flags=None, kind="EXEC"):
    key = "file" if kind == "TEXT" else "exec"
    text = f'sitecust {{ name = "{name}"; desc = "the {name.lower()} command"; type = "{kind}"; {key} = "{program}";'
    if args is not None:
        text += f' args = "{args}";'
    if flags is not None:
        text += f' flags = "{flags}";'
    return text + " };\n"


class SiteCustBase(unittest.TestCase):
    limit = 2  # sitecusttimeout
    users = (("alice", "0"), ("op", "ALL"), ("almost", "OVER|DELE|DIRD|GROU|PASS|PUNI|MOVE|SETF|KICK|DUPE|CRED|ADDU|SETI|SETR|SETL|SEEA"), ("kicker", "KICK"))

    def setUp(self):
        self.site = Site(extra="showlastlogin = 0;\nloginlimit = 9;\nuseident = 0;\n")
        s = self.site
        self.root = s.root
        os.chmod(s.dir, 0o755)  # programs run as the user, not as root
        os.makedirs(s.path("out"))
        os.chmod(s.path("out"), 0o777)
        for name, body in PROGRAMS.items():
            with open(s.path(name), "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(s.path(name), 0o755)
        with open(s.path("nointerp.sh"), "w") as f:
            f.write("#!/nonexistent/interpreter\necho never\n")
        os.chmod(s.path("nointerp.sh"), 0o755)
        with open(s.path("rules.txt"), "w") as f:
            f.write("Rule one\r\nRule two\n\nlast without end")
        with open(s.path("big.txt"), "w") as f:
            f.write("".join(f"row {i}\n" for i in range(1, 61)))
        os.makedirs(os.path.join(self.root, "sub", "deeper"))
        with open(os.path.join(self.root, "sub", "a.txt"), "w") as f:
            f.write("x")
        os.symlink("/tmp", os.path.join(self.root, "out"))
        longdir = os.path.join(self.root, *(["d" * 200] * 4))
        os.makedirs(longdir)
        p = s.path
        s.conf += (f'usechroot = "{self.root}";\nusesoftchroot = 1;\nusesetuid = 0;\n'
                   f'defaultflags = "STAT";\nsitecusttimeout = {self.limit};\n'
                   + command("ARGS", p("args.sh"), args="1+")
                   + command("ENV", "/usr/bin/env")
                   + command("IDS", p("ids.sh"))
                   + command("FAIL", p("fail.sh"))
                   + command("NOINTERP", p("nointerp.sh"))
                   + command("MISSING", p("no-such-program"))
                   + command("MANY", p("many.sh"))
                   + command("LONG", p("long.sh"))
                   + command("SLOW", p("slow.sh"))
                   + command("ERR", p("stderr.sh"))
                   + command("HANG", p("hang.sh"), args="1 ANY")
                   + command("INT", p("args.sh"), args="1 INTEGER")
                   + command("DIRS", p("args.sh"), args="3- DIR,DIR,DIR")
                   + command("FILES", p("args.sh"), args="1 FILE")
                   + command("TWO", p("args.sh"), args="2 DIR,USER")
                   + command("ADM", p("args.sh"), args="1-", flags="ALL")
                   + command("BOOT", p("args.sh"), args="1-", flags="KICK|DELE")
                   + command("RULES", p("rules.txt"), kind="TEXT")
                   + command("NORULES", p("no-such-file"), kind="TEXT")
                   + command("BIG", p("big.txt"), kind="TEXT"))
        s.write_conf()
        for name, level in self.users:
            s.add_user(name, "secret", level)
        with open(s.path("groups.dat"), "wb") as f:
            f.write(b"GR01" + group_record("grp", 1, ["alice"]))
        self.clients = []
        self.start()

    def start(self):
        self.site.start()

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.site.close()

    def login(self, name="alice"):
        c = Client(self.site.port)
        self.clients.append(c)
        self.assertEqual(c.login(name), f"230 User {name} logged in.\r\n")
        return c

    def wait_pid(self, pidfile):
        """Until the program has written the pid of what it started."""
        deadline = time.time() + 5
        while not (os.path.exists(pidfile) and os.path.getsize(pidfile)) and time.time() < deadline:
            time.sleep(0.05)

    def assert_ends(self, pidfile):
        """The process whose pid the file holds ends soon (a zombie counts as ended)."""
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                with open(pidfile) as f:
                    pid = int(f.read())
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().split(") ")[1][0] == "Z":
                        return
            except FileNotFoundError:
                return
            except ValueError:
                pass  # not written yet
            time.sleep(0.1)
        self.fail("the program's child still runs")

    def block(self, c, line):
        """The reply to a SITE line, as its lines."""
        return c.cmd(line).split("\r\n")[:-1]

    def relayed(self, c, line):
        """The relayed lines of a whole block, without their leading blank."""
        got = self.block(c, line)
        self.assertEqual(got[0], "200-[ BEGIN ]", got)
        self.assertEqual(got[-1], "200 [END]", got)
        return [l[1:] for l in got[1:-1]]


class Relay(SiteCustBase):
    def test_arguments_reach_the_program_one_element_each(self):
        c = self.login()
        hostile = '"a  b; $(touch /tmp/sitecust-pwned) \'q\' `id`" -rf ;ls $(id) --x=1 |cat >o'
        self.assertEqual(self.relayed(c, "SITE ARGS " + hostile),
                         ["<a  b; $(touch /tmp/sitecust-pwned) 'q' `id`>", "<-rf>", "<;ls>", "<$(id)>",
                          "<--x=1>", "<|cat>", "<>o>"])
        self.assertFalse(os.path.exists("/tmp/sitecust-pwned"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "o")))
        self.assertEqual(self.block(c, "SITE ARGS"), ["500 Wrong number of arguments for ARGS (0 != 1+)"])
        self.assertEqual(self.block(c, "SITE ENV x"), ["500 Wrong number of arguments for ENV (1 != 0)"])
        self.assertEqual(self.block(c, "SITE NOSUCH x"), ["500 'NOSUCH x': command not understood."])

    def test_environment_holds_the_eight_variables(self):
        c = self.login()
        self.assertEqual(sorted(self.relayed(c, "SITE ENV")),
                         sorted([f"Z_USER=alice", f"Z_UID={UID0}", "Z_GROUP=grp", f"Z_GID={UID0 + 1}", "Z_CWD=/",
                                 f"Z_ROOT={self.root}", "Z_CMD=ENV", "Z_EXE=./davadezu"]))
        k = self.login("kicker")  # in no group
        env = self.relayed(k, "SITE env")
        self.assertIn(f"Z_UID={UID0 + 3}", env)
        self.assertIn("Z_GROUP=NoGroup", env)
        self.assertIn("Z_GID=4294967295", env)

    def test_program_runs_as_the_user(self):
        c = self.login()
        self.assertEqual(self.relayed(c, "SITE IDS"), [str(UID0), str(UID0 + 1)])
        k = self.login("kicker")
        self.assertEqual(self.relayed(k, "SITE IDS")[0], str(UID0 + 3))

    def test_output_ends_the_block_whatever_the_program_does(self):
        c = self.login()
        self.assertEqual(self.relayed(c, "SITE FAIL"), ["one", "two"])  # exit code plays no part
        self.assertEqual(self.block(c, "SITE NOINTERP"),
                         ["200-[ BEGIN ]", "200-Failed to run command, sorry! Contact a siteop.", "200 [END]"])
        self.assertEqual(self.block(c, "SITE MISSING"), ["500 Failed to run command, sorry! Contact a siteop."])
        self.assertEqual(self.relayed(c, "SITE ERR"), ["out"])  # standard error is not relayed
        many = self.block(c, "SITE MANY")
        self.assertEqual(many[1:51], [f" line {i}" for i in range(1, 51)])
        self.assertEqual(many[51:], ["200-Max lines (50) sent, terminating external process", "200 [END]"])
        long = self.relayed(c, "SITE LONG")
        self.assertEqual([len(l) for l in long], [1024, 1024, 952, 5])
        self.assertEqual("".join(long[:3]), "%03000d" % 7)
        self.assertEqual(long[3], "after")
        self.assertEqual(c.cmd("NOOP")[:4], "200 ")

    def test_commands_sent_meanwhile_wait_for_the_end(self):
        c = self.login()
        c.send("SITE SLOW")
        c.send("SITE ARGS second")
        c.send("SYST")
        self.assertEqual(c.reply(), "200-[ BEGIN ]\r\n a\r\n b\r\n200 [END]\r\n")
        self.assertEqual(c.reply(), "200-[ BEGIN ]\r\n <second>\r\n200 [END]\r\n")
        self.assertEqual(c.reply()[:4], "215 ")
        c.send("SITE SLOW")  # a refused line waits too
        c.send("NOOP " + "x" * 300)
        c.send("SYST")
        self.assertEqual(c.reply(), "200-[ BEGIN ]\r\n a\r\n b\r\n200 [END]\r\n")
        self.assertEqual(c.reply(), "500 Command line too long.\r\n")
        self.assertEqual(c.reply()[:4], "215 ")

    def test_a_hanging_program_is_killed_after_the_limit(self):
        c = self.login()
        pidfile = self.site.path("out", "pid")
        start = time.time()
        got = self.block(c, "SITE HANG " + pidfile)
        self.assertEqual(got, ["200-[ BEGIN ]", " started",
                               "200-Time limit (2 seconds) reached, terminating external process", "200 [END]"])
        self.assertLess(time.time() - start, 10)
        self.assert_ends(pidfile)
        self.assertEqual(self.relayed(c, "SITE ARGS again"), ["<again>"])

    def test_logout_during_a_program_ends_it(self):
        c = self.login()
        pidfile = self.site.path("out", "pid2")
        c.send("SITE HANG " + pidfile)
        self.assertEqual(c.line(), b"200-[ BEGIN ]")
        self.wait_pid(pidfile)
        c.close()
        self.assert_ends(pidfile)
        d = self.login()
        self.assertEqual(self.relayed(d, "SITE ARGS x"), ["<x>"])
        self.assertIsNone(self.site.proc.poll())

    def test_quit_during_a_program_ends_it_after_the_block(self):
        c = self.login()
        pidfile = self.site.path("out", "pid3")
        c.send("SITE HANG " + pidfile)
        self.assertEqual(c.line(), b"200-[ BEGIN ]")
        self.assertEqual(c.line(), b" started")
        self.wait_pid(pidfile)
        c.send("QUIT")
        self.assertEqual(c.line(), b"200 [END]")
        self.assertEqual(c.reply()[:3], "221")
        self.assertTrue(c.closed())
        self.assert_ends(pidfile)

    def test_text_shows_the_file(self):
        c = self.login()
        self.assertEqual(self.relayed(c, "SITE RULES any words"), ["Rule one", "Rule two", "", "last without end"])
        self.assertEqual(self.block(c, "SITE NORULES"), ["500 Failed to run command, sorry! Contact a siteop."])
        self.assertEqual(self.block(c, "SITE BIG"),
                         ["200-[ BEGIN ]"] + [f" row {i}" for i in range(1, 51)]
                         + ["200-Max lines (50) sent, terminating external process", "200 [END]"])

    def test_help_lists_the_commands(self):
        c = self.login()
        screen = c.cmd("SITE HELP")
        self.assertIn("|-[ EXTRA SITE COMMANDS ]------------------------------------------------------|\r\n", screen)
        row = "| %-24s - %-49s |\r\n" % ("ARGS", "the args command")
        self.assertEqual(len(row), 82)
        self.assertIn(row, screen)


class Rehash(SiteCustBase):
    limit = 30  # longer than the rehash's pauses

    def test_a_rehash_leaves_a_running_command_alone(self):
        c = self.login()
        c.send("SITE SLOW")
        self.assertEqual(c.line(), b"200-[ BEGIN ]")
        self.site.proc.send_signal(signal.SIGHUP)
        self.assertEqual(c.reply(), " a\r\n b\r\n200 [END]\r\n")
        self.assertEqual(self.relayed(c, "SITE ARGS x"), ["<x>"])


class Arguments(SiteCustBase):
    def test_integers_are_32_bit(self):
        c = self.login()
        for good in ("0", "-5", "2147483646", "-2147483647"):
            self.assertEqual(self.relayed(c, "SITE INT " + good), [f"<{good}>"], good)
        for bad in ("12x", "2147483647", "-2147483648", "2147483648", "99999999999", "-", "+", "0x10", '" 5"'):
            got = self.block(c, "SITE INT " + bad)
            self.assertEqual(got, ["500 Argument 1 must be of type 'integer'"], bad)

    def test_paths_stay_inside_the_tree(self):
        c = self.login()
        self.assertEqual(self.relayed(c, "SITE DIRS sub /sub/deeper/.. /"), ["</sub/>", "</sub/>", "</>"])
        self.assertEqual(c.cmd("CWD /sub")[:3], "250")
        self.assertEqual(self.relayed(c, "SITE DIRS deeper ."), ["</sub/deeper/>", "</sub/>"])
        self.assertEqual(self.relayed(c, "SITE FILES a.txt"), ["</sub/a.txt>"])
        self.assertEqual(c.cmd("CWD /")[:3], "250")
        for bad in ("out", "/out/", "sub/a.txt", "nothere", "..", "../../../tmp", "/sub/../../.."):
            self.assertEqual(self.block(c, "SITE DIRS " + bad), ["500 Argument 1 must be of type 'directory'"], bad)
        self.assertEqual(self.block(c, "SITE FILES sub"), ["500 Argument 1 must be of type 'file'"])
        self.assertEqual(self.block(c, "SITE FILES out/passwd"), ["500 Argument 1 must be of type 'file'"])
        self.assertEqual(self.block(c, "SITE DIRS a b c d"), ["500 Wrong number of arguments for DIRS (4 != 3-)"])

    def test_rewritten_arguments_are_never_cut(self):
        c = self.login()
        longdir = "/" + "/".join(["d" * 200] * 4)
        for _ in range(4):  # a command line holds at most 256 characters
            self.assertEqual(c.cmd("CWD " + "d" * 200)[:3], "250")
        self.assertEqual(self.relayed(c, "SITE DIRS . ."), [f"<{longdir}/>"] * 2)
        self.assertEqual(self.block(c, "SITE DIRS . . ."), ["500 Out of memory processing arguments"])

    def test_users_and_kinds(self):
        c = self.login()
        self.assertEqual(self.relayed(c, "SITE TWO sub op"), ["</sub/>", "<op>"])
        self.assertEqual(self.block(c, "SITE TWO sub nobody"), ["500 Argument 2 must be of type 'user'"])
        self.assertEqual(self.block(c, "SITE TWO sub op x"), ["500 Wrong number of arguments for TWO (3 != 2)"])


class Rights(SiteCustBase):
    def test_all_needs_the_whole_level_and_other_rights_any_of(self):
        self.assertEqual(self.relayed(self.login("op"), "SITE ADM"), [])
        # every named right, STAT through defaultflags, but not a level of ALL
        self.assertEqual(self.block(self.login("almost"), "SITE ADM"), ["500 Permission denied for ADM"])
        self.assertEqual(self.block(self.login("kicker"), "SITE ADM"), ["500 Permission denied for ADM"])
        self.assertEqual(self.relayed(self.login("kicker"), "SITE BOOT k"), ["<k>"])
        self.assertEqual(self.block(self.login("alice"), "SITE BOOT"), ["500 Permission denied for BOOT"])


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/usr/bin/dash"), "a real chroot needs root")
class RealChroot(unittest.TestCase):
    """With the root entered by chroot, files and programs are paths inside it."""

    def setUp(self):
        self.site = Site(extra="showlastlogin = 0;\nloginlimit = 9;\nuseident = 0;\n")
        s = self.site
        root = s.root
        os.chmod(s.dir, 0o755)
        for src in ("/usr/bin/dash", "/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2"):
            if not os.path.exists(src):
                self.skipTest("no " + src)
            dst = os.path.join(root, "bin", "sh") if src.endswith("dash") else root + src
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy2(src, dst)
        with open(os.path.join(root, "bin", "show.sh"), "w") as f:
            f.write('#!/bin/sh\necho "$Z_ROOT $Z_CWD"\nfor a in "$@"; do echo "<$a>"; done\n')
        os.chmod(os.path.join(root, "bin", "show.sh"), 0o755)
        os.makedirs(os.path.join(root, "rel", "cd1"))
        with open(os.path.join(root, "motd.txt"), "w") as f:
            f.write("inside\n")
        s.conf += (f'usechroot = "{root}";\nusesoftchroot = 0;\nusesetuid = 0;\n'
                   + command("SHOW", "/bin/show.sh", args="2 DIR,FILE")
                   + command("MOTD", "/motd.txt", kind="TEXT"))
        s.write_conf()
        s.add_user("alice")
        s.start()
        self.c = Client(s.port)
        self.assertEqual(self.c.login("alice"), "230 User alice logged in.\r\n")

    def tearDown(self):
        self.c.close()
        self.site.close()

    def test_paths_inside_the_chroot(self):
        self.assertEqual(self.c.cmd("CWD /rel")[:3], "250")
        self.assertEqual(self.c.cmd("SITE SHOW cd1 /motd.txt"),
                         "200-[ BEGIN ]\r\n / /rel/\r\n </rel/cd1/>\r\n </motd.txt>\r\n200 [END]\r\n")
        self.assertEqual(self.c.cmd("SITE MOTD"), "200-[ BEGIN ]\r\n inside\r\n200 [END]\r\n")


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class Identity(SiteCustBase):
    """A server whose real user id is not root runs programs as the user too, never as root."""

    def start(self):
        s = self.site
        s.out = open(s.path("stdout.txt"), "w+")
        s.err = open(s.path("stderr.txt"), "w+")
        s.proc = subprocess.Popen(["setpriv", "--ruid=65534", "--euid=0", "--", fixture.BIN, "-v"], cwd=s.dir,
                                  stdout=s.out, stderr=s.err, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        s.wait_listening()

    def test_program_ids(self):
        self.assertEqual(self.relayed(self.login(), "SITE IDS"), [str(UID0), str(UID0 + 1)])
        self.assertEqual(self.relayed(self.login("kicker"), "SITE IDS")[0], str(UID0 + 3))


if __name__ == "__main__":
    unittest.main()
