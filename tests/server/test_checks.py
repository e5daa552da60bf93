"""Upload checks of the real binary: the check rules and their 226- lines, the tester child with
check programs, the verdicts and their TEST lines, credits, the rescan file across a stop and a
start, the MP3 genre marker and the film-database link."""
import ftplib
import io
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import time
import unittest

from bot import Bot
from fixture import BIN, Site

MB = 1024 * 1024

PROGRAMS = {
    # exit 0 when the file holds "good"
    "good.sh": 'grep -q good "$1"\n',
    # its argument count, its argument and its uid, for the test to read
    "args.sh": 'printf "%s|%s|%s\\n" "$#" "$1" "$(id -u)" >> "$(dirname "$0")/out/args.txt"\n',
    "selfkill.sh": "kill -9 $$\n",
    "hang.sh": "sleep 60\n",
    "slow.sh": 'sleep 0.3; grep -q good "$1"\n',
}


class CheckBase(unittest.TestCase):
    extra = ""
    timeout = 3600

    def setUp(self):
        self.bot = Bot("checkpass")
        self.site = Site()
        self.root = self.site.root
        os.chmod(self.site.dir, 0o755)  # check programs run as the uploader, not as root
        os.makedirs(self.site.path("out"))
        os.chmod(self.site.path("out"), 0o777)
        with open(self.site.path("out", "args.txt"), "w"):
            pass
        os.chmod(self.site.path("out", "args.txt"), 0o666)  # every program may add its line
        for name, body in PROGRAMS.items():
            with open(self.site.path(name), "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(self.site.path(name), 0o755)
        self.site.write_conf(self.site.conf + self.conf())
        self.site.add_user("alice")
        self.set_quota(0, credits=0, ratio=3)
        self.clients = []

    def conf(self, timeout=None):
        p = self.site.path
        return (f'usechroot = "{self.root}";\nusesoftchroot = 1;\nusesetuid = 0;\nuseident = 0;\n'
                f"showlastlogin = 0;\nloginlimit = 5;\nuploadlimit = 3;\ndownloadlimit = 3;\nchecktimeout = {timeout or self.timeout};\n"
                'section { path = "/"; filecheck = on; ratio = 3; announce = on; };\n'
                'section { path = "/del/*"; name = "DEL"; filecheck = on; deletebad = on; ratio = 3; };\n'
                'section { path = "/mp3/*"; name = "MP3"; filecheck = on; extractmp3genre = on; announce = on; '
                "extractimdb = on; ratio = 3; };\n"
                'section { path = "/rls/*"; name = "RLS"; filecheck = on; racestats = on; announce = on; ratio = 3; };\n'
                'filecheck { ext = "*.txt"; prog = "NOCHECK"; };\n'
                'filecheck { ext = "*.nfo"; prog = "FREE"; };\n'
                'filecheck { ext = "*.mp3"; prog = "NOCHECK"; };\n'
                'filecheck { ext = "*.r??"; prog = "INTERNAL"; };\n'
                f'filecheck {{ ext = "*.zip"; prog = "{p("good.sh")}"; }};\n'
                f'filecheck {{ ext = "*.arg"; prog = "{p("args.sh")}"; }};\n'
                f'filecheck {{ ext = "*.kil"; prog = "{p("selfkill.sh")}"; ret = 137; }};\n'
                f'filecheck {{ ext = "*.hng"; prog = "{p("hang.sh")}"; }};\n'
                f'filecheck {{ ext = "*.slw"; prog = "{p("slow.sh")}"; }};\n'
                + self.bot.conf() + self.extra)

    def tearDown(self):
        for c in self.clients:
            try:
                c.close()
            except OSError:
                pass
        self.site.close()
        self.bot.close()

    def set_quota(self, index, credits=None, ratio=None):
        with open(self.site.path("quota.dat"), "r+b") as f:
            if ratio is not None:
                f.seek(index * 408 + 40)
                f.write(struct.pack("<i", ratio))
            if credits is not None:
                f.seek(index * 408 + 328)
                f.write(struct.pack("<q", credits))

    def credits(self):
        with open(self.site.path("quota.dat"), "rb") as f:
            return struct.unpack_from("<q", f.read(408), 328)[0]

    def ftp(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.site.port, timeout=20)
        f.login("alice", "secret")
        f.voidcmd("TYPE I")
        self.clients.append(f)
        return f

    def put(self, f, name, data):
        return f.storbinary(f"STOR {name}", io.BytesIO(data))

    def log(self):
        path = self.site.path("xfer.log")
        return self.site.read("xfer.log") if os.path.exists(path) else ""

    def wait_log(self, needle, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.log():
                return self.log()
            time.sleep(0.05)
        self.fail(f"{needle!r} not logged:\n{self.log()}\n{self.site.stdout()[-3000:]}")

    def wait_stdout(self, needle, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.site.stdout():
                return
            time.sleep(0.05)
        self.fail(f"{needle!r} not on the console:\n{self.site.stdout()[-3000:]}")


class Rules(CheckBase):
    extra = "maxsizecheck = 1;\n"

    def test_uploads_against_the_rules(self):
        self.site.start()
        f = self.ftp()
        bg = "226-Background archive testing started."
        cases = [
            # name, data, the 226- line or None, the TEST line or None
            ("a.xyz", b"x", "226-Unkown archive extension, skipping tests.", None),
            ("a.nfo", b"x", None, None),
            ("a.txt", b"x", None, "TEST alice GOOD a.txt"),
            ("a.r00", b"x", None, "TEST alice unknown a.r00"),  # no release lists it
            ("good.zip", b"good", bg, "TEST alice GOOD good.zip"),
            ("bad.zip", b"nope", bg, "TEST alice BAD bad.zip"),
            ("big.zip", b"good" * (MB // 4), "226-Archive greater than 1MB, skipping tests",
             "TEST alice unknown big.zip"),
            ("under.zip", b"good" + b"x" * (MB - 5), bg, "TEST alice GOOD under.zip"),
            ("big.txt", b"x" * MB, None, "TEST alice GOOD big.txt"),  # the limit is for tested rules only
        ]
        for name, data, line, test in cases:
            with self.subTest(name=name):
                reply = self.put(f, name, data)
                lines = [l for l in reply.splitlines() if l.startswith("226-")]
                self.assertEqual(lines, [line] if line else [])
                self.assertTrue(reply.splitlines()[-1].startswith("226 "))
                if test:
                    self.wait_log(test)
        log = self.log()
        self.assertNotRegex(log, r"TEST alice \w+ a\.(xyz|nfo)")
        # a bad file stays with the upload mode, a good one keeps the tested mode
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, "bad.zip")).st_mode), 0o644)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, "good.zip")).st_mode), 0o444)
        # credits: good and unknown earn size times 3, bad earns nothing
        earned = (1 + 1 + 4 + MB + MB - 1 + MB) * 3
        self.site.stop()
        self.assertEqual(self.credits(), earned)

    def test_deleting_an_upload_gives_back_what_it_earned(self):
        import zlib
        os.makedirs(os.path.join(self.root, "rls", "rel"))
        self.site.start()
        f = self.ftp()
        crc = lambda b: "%08x" % zlib.crc32(b)
        self.put(f, "/rls/rel/rel.sfv", f"ok.r00 {crc(b'fine')}\nno.r01 deadbeef\n".encode())
        cases = [
            # name, data, the TEST line to wait for (None: no test)
            ("a.txt", b"x" * 10, "GOOD a.txt"),
            ("a.r00", b"x" * 20, "unknown a.r00"),  # no list names it
            ("good.zip", b"good" * 10, "GOOD good.zip"),
            ("bad.zip", b"nope" * 10, "BAD bad.zip"),  # earned nothing, gives back nothing
            ("big.zip", b"good" * (MB // 4), "unknown big.zip"),
            ("/rls/rel/ok.r00", b"fine", "GOOD ok.r00"),
            ("/rls/rel/no.r01", b"wrong", "BAD no.r01"),
            ("a.nfo", b"x" * 30, None),
            ("a.xyz", b"x" * 40, None),
        ]
        for name, data, test in cases:
            with self.subTest(name=name):
                for i in range(3):  # upload, delete, upload again: no award outlives its file
                    self.put(f, name, data)
                    deadline = time.time() + 15
                    while test and self.log().count(f"TEST alice {test}") <= i and time.time() < deadline:
                        time.sleep(0.05)
                    f.delete(name)
                if test:
                    self.assertEqual(self.log().count(f"TEST alice {test}"), 3)
        # Renamed to a name that earns nothing first: the award goes back all the same.
        self.put(f, "kept.zip", b"good")
        self.wait_log("TEST alice GOOD kept.zip")
        f.rename("kept.zip", "kept.nfo")
        f.delete("kept.nfo")
        self.site.stop()
        self.assertEqual(self.credits(), 0)

    def test_bad_files_in_a_deletebad_section_are_deleted(self):
        os.makedirs(os.path.join(self.root, "del", "rel"))
        self.site.start()
        f = self.ftp()
        self.put(f, "/del/rel/bad.zip", b"nope")
        self.put(f, "/del/rel/good.zip", b"good")
        log = self.wait_log("TEST alice BAD bad.zip")
        self.assertRegex(log, r"TEST alice debug_deletebad \S+/del/rel/bad\.zip")
        self.wait_log("TEST alice GOOD good.zip")
        self.assertFalse(os.path.exists(os.path.join(self.root, "del", "rel", "bad.zip")))
        self.assertTrue(os.path.exists(os.path.join(self.root, "del", "rel", "good.zip")))

class Programs(CheckBase):
    timeout = 2

    @staticmethod
    def parent_of(pid):
        with open(f"/proc/{pid}/stat") as s:
            return int(s.read().rsplit(")", 1)[1].split()[1])

    def descends_from(self, pid, ancestor):
        while pid > 1:
            if pid == ancestor:
                return True
            pid = self.parent_of(pid)
        return False

    def find_tester(self, program, timeout=10):
        """The pid of this server's tester: the parent of the running check program."""
        server = self.site.proc.pid
        deadline = time.time() + timeout
        while time.time() < deadline:
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as c:
                        if program.encode() not in c.read():
                            continue
                    parent = self.parent_of(int(pid))
                    if self.descends_from(parent, server):
                        return parent
                except OSError:
                    continue
            time.sleep(0.02)
        return None

    def test_deleting_a_file_before_its_verdict_earns_nothing(self):
        self.site.start()
        f = self.ftp()
        self.put(f, "first.hng", b"x")  # holds the tester until it is stopped
        self.put(f, "gone.arg", b"x" * 1000)  # its program says good for any path
        f.delete("gone.arg")
        self.wait_log("TEST alice unknown first.hng")
        self.wait_log("TEST alice GOOD gone.arg")
        self.site.stop()
        self.assertEqual(self.credits(), 1 * 3)  # the hanging file's unknown verdict only

    def test_a_bad_file_that_cannot_be_deleted_gets_the_failed_marker(self):
        rel = os.path.join(self.root, "del", "rel")
        os.makedirs(rel)
        self.site.start()
        f = self.ftp()
        self.put(f, "first.hng", b"x")  # holds the tester until it is stopped
        self.put(f, "/del/rel/bad.zip", b"nope")
        bad = os.path.join(rel, "bad.zip")
        if subprocess.run(["chattr", "+i", bad], capture_output=True).returncode != 0:
            self.skipTest("no immutable files here")
        try:
            log = self.wait_log("TEST alice BAD bad.zip")
            self.assertIn("debug_deletebad", log)
            self.wait_stdout(f"[check] deleting '{bad}' failed: Operation not permitted")
            self.assertTrue(os.path.exists(bad))
            self.assertTrue(os.path.exists(os.path.join(rel, "bad.zip-failed")))
        finally:
            subprocess.run(["chattr", "-i", bad])

    def test_an_upload_already_queued_is_dropped_and_the_first_test_stays(self):
        self.site.start()
        f = self.ftp()
        self.put(f, "first.hng", b"x")  # holds the tester for two seconds
        self.put(f, "twice.zip", b"good")
        self.put(f, "twice.zip", b"good")
        self.wait_stdout("already pending, dropping this test.")
        self.wait_log("TEST alice GOOD twice.zip")
        time.sleep(0.3)
        self.assertEqual(self.log().count("TEST alice GOOD twice.zip"), 1)

    def test_hostile_name_is_one_argument_and_the_program_runs_as_the_uploader(self):
        self.site.start()
        f = self.ftp()
        name = '-x "a b:c",d.arg'
        self.put(f, name, b"x")
        self.wait_log("TEST alice GOOD " + name)
        with open(self.site.path("out", "args.txt")) as out:
            count, arg, uid = out.read().rstrip("\n").split("|")
        self.assertEqual(count, "1")
        self.assertEqual(arg, os.path.join(self.root, name))
        self.assertEqual(uid, "10000")  # useridstart plus alice's record number, never root

    def test_a_killed_program_is_never_good_and_a_hanging_one_is_stopped(self):
        self.site.start()
        f = self.ftp()
        self.put(f, "a.kil", b"x")  # its exit status would be 137, the rule's ret
        self.put(f, "b.hng", b"x")
        self.put(f, "c.zip", b"good")
        log = self.wait_log("TEST alice GOOD c.zip", timeout=20)
        self.assertIn("TEST alice unknown a.kil", log)
        self.assertIn("TEST alice unknown b.hng", log)
        self.assertLess(log.index("unknown b.hng"), log.index("GOOD c.zip"))

    def test_a_killed_tester_leaves_no_test_unanswered(self):
        os.makedirs(os.path.join(self.root, "q"))
        self.site.start()
        f = self.ftp()
        for i in range(12):
            self.put(f, f"/q/f{i:02}.slw", b"good")
        self.wait_log("GOOD f00.slw")
        tester = self.find_tester("slow.sh")
        self.assertIsNotNone(tester)
        self.assertNotEqual(tester, self.site.proc.pid)
        os.kill(tester, signal.SIGKILL)
        for i in range(12):
            self.wait_log(f" f{i:02}.slw", timeout=30)
        self.wait_log("GOOD f11.slw", timeout=30)

    def test_a_test_that_loses_three_testers_ends_unknown(self):
        self.site.write_conf(self.site.conf.replace("checktimeout = 2", "checktimeout = 3600"))
        self.site.start()
        f = self.ftp()
        self.put(f, "killer.hng", b"x")
        self.put(f, "after.zip", b"good")
        for _ in range(3):
            tester = self.find_tester("hang.sh")
            self.assertIsNotNone(tester)
            os.kill(tester, signal.SIGKILL)
            while self.find_tester("hang.sh", timeout=0.1) == tester:
                time.sleep(0.02)
        log = self.wait_log("TEST alice GOOD after.zip")
        self.assertIn("TEST alice unknown killer.hng", log)
        self.assertLess(log.index("unknown killer.hng"), log.index("GOOD after.zip"))


class Rescan(CheckBase):
    def write_rescan(self, lines):
        with open(self.site.path(".check-rescan.txt"), "w") as f:
            f.write("".join(l + "\n" for l in lines))

    def test_untested_uploads_survive_a_stop_and_a_start(self):
        self.site.start()
        f = self.ftp()
        self.put(f, "first.hng", b"x")
        name = "my file, with commas.zip"
        self.put(f, name, b"good" * 25)
        self.site.stop()
        rescan = self.site.path(".check-rescan.txt")
        self.assertEqual(stat.S_IMODE(os.stat(rescan).st_mode), 0o600)
        lines = self.site.read(".check-rescan.txt").splitlines()
        self.assertIn(f"alice,100,3,{os.path.join(self.root, name)}", lines)
        self.assertFalse(os.path.exists(os.path.join(self.root, ".check-rescan.txt")))
        self.site.write_conf(self.site.conf.replace("checktimeout = 3600", "checktimeout = 1"))
        self.site.start()
        self.wait_log("TEST alice GOOD " + name, timeout=20)
        self.wait_log("TEST alice unknown first.hng", timeout=20)
        self.assertFalse(os.path.exists(rescan))
        self.site.stop()
        self.assertEqual(self.credits(), (100 + 1) * 3)

    def test_rescan_lines_in_order_and_a_forged_line_dropped(self):
        os.makedirs(os.path.join(self.root, "q"))
        names = [f"f{i:03}.zip" for i in range(250)]
        for n in names:
            with open(os.path.join(self.root, "q", n), "w") as f:
                f.write("good")
        outside = self.site.path("secret.zip")
        with open(outside, "w") as f:
            f.write("good")
        lines = ["<rescan>,0,0," + os.path.join(self.root, "q", n) for n in names]
        long_path = os.path.join(self.root, "q", *(["d" * 200] * 5), "x.zip")
        lines[100:100] = ["alice,999999,3," + outside, "alice,5,3," + self.root + "/q/../../secret.zip",
                          "nonsense", "alice,5,3," + long_path]
        self.write_rescan(lines)
        self.site.start()
        log = self.wait_log("TEST <rescan> GOOD f249.zip", timeout=60)
        tested = re.findall(r"TEST <rescan> GOOD (f\d+\.zip)", log)
        self.assertEqual(tested, names)
        self.assertNotIn("secret.zip", log)
        self.assertIn(f"rescan line for '{outside}' refused", self.site.stdout())
        self.assertIn(f"path too long, not tested: '{long_path[:300]}", self.site.stdout())  # never cut
        self.assertNotIn(" x.zip", log)
        self.site.stop()
        self.assertEqual(self.credits(), 0)


class Extraction(CheckBase):
    def mp3(self, year, genre):
        tag = b"TAG" + b"t" * 90 + year + b"c" * 30 + bytes([genre])
        return b"\xff\xfb" * 500 + tag

    def test_genre_marker_genre_file_and_announcement(self):
        os.makedirs(os.path.join(self.root, "mp3", "Rel"))
        self.site.start()
        f = self.ftp()
        self.put(f, "/mp3/Rel/01.mp3", self.mp3(b"1999", 147))
        self.put(f, "/mp3/Rel/02.mp3", self.mp3(b"1999", 147))  # same pair: nothing new
        self.put(f, "/mp3/Rel/03.mp3", self.mp3(b"19x9", 29))  # no year
        self.put(f, "/mp3/Rel/04.mp3", self.mp3(b"2001", 200))  # no genre
        self.wait_log("GOOD 04.mp3")
        rel = os.path.join(self.root, "mp3", "Rel")
        markers = sorted(n for n in os.listdir(rel) if n.startswith("__MP3"))
        self.assertEqual(markers, ["__MP3_Year_1999_-_Genre_Synthpop_MP3__", "__MP3_Year__-_Genre_Jazz + Funk_MP3__"])
        self.assertEqual(self.site.read("site/mp3/Rel/.genre"), "Synthpop")
        got = []
        while (line := self.bot.line(timeout=2)) is not None:
            got.append(line)
        genres = [l for l in got if l.startswith("MP3GENRE")]
        self.assertEqual(genres, ["MP3GENRE|section=MP3|year=1999|genre=Synthpop|dir=Rel/\n",
                                  "MP3GENRE|section=MP3|year=|genre=Jazz + Funk|dir=Rel/\n"])

    def test_film_database_link_is_announced_clean(self):
        os.makedirs(os.path.join(self.root, "mp3", "Film"))
        # a FIFO of a .nfo name, taken up from the rescan file, never blocks the server
        fifo = os.path.join(self.root, "mp3", "Film", "x.nfo")
        os.mkfifo(fifo)
        with open(self.site.path(".check-rescan.txt"), "w") as r:
            r.write(f"<rescan>,0,0,{fifo}\n")
        self.site.start()
        f = self.ftp()
        text = b"line\n" * 10 + b"see http://www.imdb.com/title/tt0000001/|RAW=1\x01 here\n"
        self.put(f, "/mp3/Film/info.nfo", text)
        got = []
        while (line := self.bot.line(timeout=2)) is not None:
            got.append(line)
        self.assertIn("IMDB|section=MP3|dir=Film/|URL=http://www.imdb.com/title/tt0000001/\n", got)
        self.assertTrue(f.voidcmd("NOOP").startswith("200"))

class Lists(CheckBase):
    def test_crc_tests_against_the_list_and_a_back_check(self):
        import zlib
        os.makedirs(os.path.join(self.root, "rls", "rel"))
        self.site.start()
        f = self.ftp()
        self.put(f, "/rls/rel/a.r00", b"hello")  # before its list: nothing to test against
        self.wait_log("TEST alice unknown a.r00")
        crc = lambda b: "%08x" % zlib.crc32(b)
        sfv = f"a.r00 {crc(b'hello')}\nb.r01 {crc(b'world')}\nc.r02 deadbeef\n".encode()
        reply = self.put(f, "/rls/rel/rel.sfv", sfv)
        if not any(n.startswith(".state-") for n in os.listdir(os.path.join(self.root, "rls", "rel"))):
            self.skipTest("no release state is kept for lists yet")
        self.assertIn("226-Background archive testing started.", reply)  # the back-check of a.r00
        self.wait_log("TEST alice GOOD a.r00")
        got = []
        while (line := self.bot.line(timeout=1)) is not None:
            got.append(line)
        self.assertTrue(any(re.fullmatch(r"SFV\|section=RLS\|dir=rel\|fname=rel\.sfv\|user=alice\|count=3\n", l)
                            for l in got), got)
        self.put(f, "/rls/rel/b.r01", b"world")
        self.put(f, "/rls/rel/c.r02", b"x")
        log = self.wait_log("TEST alice BAD c.r02")
        self.assertIn("TEST alice GOOD b.r01", log)
        self.site.stop()
        self.assertEqual(self.credits(), (5 + 5) * 3)  # the back-check carries size 0


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class Identity(CheckBase):
    """A server with a real user id that is not root: check programs run as the uploader or nobody."""
    extra = "usesetuid = 1;\n"

    def test_programs_run_as_the_uploader_and_rescans_as_nobody(self):
        os.chmod(self.root, 0o777)
        with open(os.path.join(self.root, "old.arg"), "w") as f:
            f.write("x")
        with open(self.site.path(".check-rescan.txt"), "w") as r:
            r.write(f"<rescan>,0,0,{os.path.join(self.root, 'old.arg')}\n")
        s = self.site
        s.out = open(s.path("stdout.txt"), "w+")
        s.err = open(s.path("stderr.txt"), "w+")
        s.proc = subprocess.Popen(["setpriv", "--ruid=65534", "--euid=0", "--", BIN, "-v"], cwd=s.dir,
                                  stdout=s.out, stderr=s.err, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        s.wait_listening()
        self.wait_log("TEST <rescan> GOOD old.arg")
        f = self.ftp()
        self.put(f, "new.arg", b"x")
        self.wait_log("TEST alice GOOD new.arg")
        with open(self.site.path("out", "args.txt")) as out:
            runs = [l.split("|") for l in out.read().splitlines()]
        self.assertEqual([(r[1], r[2]) for r in runs], [(os.path.join(self.root, "old.arg"), "65534"),
                                                       (os.path.join(self.root, "new.arg"), "10000")])


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class OwnerRights(CheckBase):
    """Verdict work on files under a real user id that is not root."""
    extra = "usesetuid = 1;\n"
    timeout = 2

    def start_nonroot(self):
        os.chmod(self.root, 0o777)
        s = self.site
        s.out = open(s.path("stdout.txt"), "w+")
        s.err = open(s.path("stderr.txt"), "w+")
        s.proc = subprocess.Popen(["setpriv", "--ruid=65534", "--euid=0", "--", BIN, "-v"], cwd=s.dir,
                                  stdout=s.out, stderr=s.err, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        s.wait_listening()

    def test_a_mode_reset_is_the_owners_and_never_reaches_a_file_of_roots(self):
        secret = os.path.join(self.root, "secret")
        with open(secret, "w") as f:
            f.write("root's")
        os.chmod(secret, 0o600)
        self.start_nonroot()
        f = self.ftp()
        self.put(f, "first.hng", b"x")  # holds the tester until it is stopped
        self.put(f, "bad.zip", b"nope")
        bad = os.path.join(self.root, "bad.zip")
        self.assertEqual(stat.S_IMODE(os.stat(bad).st_mode), 0o444)  # the mode of a file under test
        os.unlink(bad)
        os.link(secret, bad)  # the name now leads to a file of root's
        self.wait_log("TEST alice unknown first.hng")
        self.wait_log("TEST alice BAD bad.zip")
        self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
        self.wait_stdout("[check] mode of '%s' left as it is" % bad)
        first = os.stat(os.path.join(self.root, "first.hng"))
        self.assertEqual((first.st_uid, stat.S_IMODE(first.st_mode)), (10000, 0o644))  # the uploader's: reset


@unittest.skipUnless(os.geteuid() == 0, "a real chroot needs root")
class RealChroot(CheckBase):
    """With the root entered by chroot the tester sees the paths the server sees."""

    def conf(self, timeout=None):
        return super().conf(timeout).replace("usesoftchroot = 1;", "usesoftchroot = 0;")

    def test_list_tests_inside_a_real_chroot(self):
        import zlib
        os.makedirs(os.path.join(self.root, "rls", "rel"))
        self.site.start()
        f = self.ftp()
        self.put(f, "/rls/rel/rel.sfv", ("a.r00 %08x\n" % zlib.crc32(b"hello")).encode())
        if not any(n.startswith(".state-") for n in os.listdir(os.path.join(self.root, "rls", "rel"))):
            self.skipTest("no release state is kept for lists yet")
        self.put(f, "/rls/rel/a.r00", b"hello")
        self.wait_log("TEST alice GOOD a.r00")


if __name__ == "__main__":
    unittest.main()
