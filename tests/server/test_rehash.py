"""Rehash of the real binary (SIGHUP and SITE REHASH) and the status and maintenance SITE commands:
TCPSTAT, UPTIME, RESCAN and REHASH. A rehash takes about four seconds (two pauses of two)."""
import ftplib
import io
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from fixture import BIN, Control, Site, group_record, pattern_bytes
from test_checks import CheckBase

KB = 1024
CTIME = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}"


class RehashBase(CheckBase):
    extra = 'section { path = "/plain/*"; filecheck = off; };\ngreeting = "old greeting";\n'

    def setUp(self):
        super().setUp()
        self.site.add_user("op", level="UF_ALL")
        self.site.add_user("watch", level="STAT")
        self.set_quota(0, credits=100 * 1024 * 1024)  # alice may download

    def start(self, *args, **kw):
        self.site.start(*args, **kw)
        self.assertRegex(self.bot.line(), r"^START\|")

    def control(self, user="alice"):
        c = Control(self.site.port)
        self.assertTrue(c.login(user).startswith("230"), user)
        self.clients.append(c)
        return c

    def greeting(self):
        c = Control(self.site.port)
        self.clients.append(c)
        return c.greeting

    def rewrite(self, old, new):
        self.assertIn(old, self.site.conf)
        self.site.write_conf(self.site.conf.replace(old, new))

    def rehashed(self, by="SIGHUP"):
        """Waits for a rehash's announcement and the START of its new listener."""
        self.assertEqual(self.bot.line(10), f"REHASH|user={by}\n")
        self.assertRegex(self.bot.line(15), r"^START\|")
        self.site.wait_listening()

    def sighup(self):
        self.site.proc.send_signal(signal.SIGHUP)
        self.rehashed()


class Commands(RehashBase):
    def test_replies(self):
        self.start()
        op = self.control("op")
        alice = self.control("alice")
        self.assertRegex(op.cmd("SITE UPTIME"), r"^200 Uptime: (0 seconds|\ds)  Users: 2  Xfers: 0\r\n$")
        for who, line, reply in [
            (alice, "SITE TCPSTAT", "599 Special privilege level too low for TCPSTAT.\r\n"),
            (alice, "SITE REHASH", "599 Special privilege level too low for rehash.\r\n"),
            (self.control("watch"), "SITE REHASH", "599 Special privilege level too low for rehash.\r\n"),
            (op, "SITE TCPSTAT now", "500 'TCPSTAT now': command not understood.\r\n"),
        ]:
            with self.subTest(line=line):
                self.assertEqual(who.cmd(line), reply)

        self.assertTrue(op.cmd("PASV").startswith("227"))
        lines = op.cmd("SITE TCPSTAT").split("\r\n")
        self.assertRegex(lines[0], rf"^200-Users currently logged on at {CTIME}$")
        self.assertEqual(lines[1], "200-%-8s  %16s:%-5s  %8s %2s %s" % ("Usercode", "Internet IP", "port", "ident", "#D",
                                                                       "on since"))
        self.assertEqual(lines[2], "200-        datatype (fd1<->fd2 = status) bytes : dataname")
        self.assertEqual(lines[-2:], ["200  (end of 'tcpstat')", ""])
        port = op.sock.getsockname()[1]
        at = next(i for i, l in enumerate(lines) if l.startswith("200-op "))
        self.assertRegex(lines[at], rf"^200-op        {'127.0.0.1':>16}:{port:<5}  .{{8}}  1 {CTIME}$")
        self.assertRegex(lines[at + 1], r"^200-        p        \(\s*\d+<->-1  = {9}\) 0 bytes : N/A$")
        self.assertEqual(len([l for l in lines if re.match(r"^200-(alice|op|watch) ", l)]), 3)

        self.assertEqual(op.cmd("SITE REHASH"),
                         "200 REHASH initiated (Its use is discouraged as it is not fully implemented) command "
                         "successful.\r\n")
        self.rehashed("op")
        self.assertRegex(op.cmd("SITE UPTIME"), r"^200 Uptime: .+  Users: 3  Xfers: 1\r\n$")


class Rehash(RehashBase):
    extra = RehashBase.extra + "capping = 1;\ncap_download = 100;\ncap_upload = 100;\n"

    def download(self, name, size, result):
        f = self.ftp()
        t0 = time.time()
        buf = io.BytesIO()
        f.retrbinary(f"RETR {name}", buf.write)
        result[name] = (buf.getvalue(), time.time() - t0)

    def upload(self, name, data, result):
        f = self.ftp()
        t0 = time.time()
        f.storbinary(f"STOR {name}", io.BytesIO(data))
        result[name] = (None, time.time() - t0)

    def test_new_sections_for_new_logins_while_a_capped_download_runs_on(self):
        with open(os.path.join(self.root, "big.bin"), "wb") as disk:
            disk.write(pattern_bytes(900 * KB))
        with open(os.path.join(self.root, "x.hid"), "w") as disk:
            disk.write("x")
        self.start()
        result = {}
        t = threading.Thread(target=self.download, args=("big.bin", 900 * KB, result))
        t.start()
        time.sleep(1)
        self.rewrite('section { path = "/"; filecheck = on;', 'section { path = "/"; hidefile = "*.hid"; filecheck = on;')
        self.rewrite("old greeting", "new greeting")
        op = self.control("op")
        running = rf"^200-        RETRp    \(\s*\d+<->\d+\s* = ACTV    \) {900 * KB} bytes : {self.root}/big.bin\r$"
        self.assertRegex(op.cmd("SITE TCPSTAT"), re.compile(running, re.M))
        self.assertTrue(op.cmd("SITE REHASH").startswith("200 REHASH"))
        self.rehashed("op")
        self.assertRegex(op.cmd("SITE TCPSTAT"), re.compile(running, re.M))  # the same transfer
        self.assertIn("new greeting", self.greeting())
        f = self.ftp()
        self.assertNotIn("x.hid", f.nlst())
        self.assertIn("big.bin", f.nlst())
        t.join(30)
        got, elapsed = result["big.bin"]
        self.assertEqual(got, pattern_bytes(900 * KB))
        # 9 s at 100 KB/s (the pauses hold the transfer as well): a cap lost at the rehash ends it near 5 s.
        self.assertGreater(elapsed, 8)
        self.assertIn("[main] server rehash! pray off..", self.site.stdout())

    def test_sighup_during_an_upload_and_a_download(self):
        with open(os.path.join(self.root, "down.bin"), "wb") as disk:
            disk.write(pattern_bytes(400 * KB))
        self.start()
        result = {}
        up = pattern_bytes(400 * KB, offset=3)
        threads = [threading.Thread(target=self.download, args=("down.bin", 400 * KB, result)),
                   threading.Thread(target=self.upload, args=("up.txt", up, result))]
        for t in threads:
            t.start()
        time.sleep(1)
        self.sighup()
        for t in threads:
            t.join(30)
        self.assertEqual(result["down.bin"][0], pattern_bytes(400 * KB))
        with open(os.path.join(self.root, "up.txt"), "rb") as disk:
            self.assertEqual(disk.read(), up)
        self.wait_log("TEST alice GOOD up.txt")  # the new tester's verdict
        self.assertEqual(self.site.stop(), 0)

    def test_a_broken_file_keeps_the_old_settings(self):
        self.start()
        op = self.control("op")
        good = self.site.conf
        broken = [
            ("no userfile", good.replace('userfile = "users.dat";', "")),
            ("a bad port", good.replace(f"port = {self.site.port};", "port = 70000;")),
            ("an empty file", ""),
            ("no file", None),
        ]
        for why, text in broken:
            with self.subTest(why=why):
                if text is None:
                    os.unlink(self.site.path("davadezu.conf"))
                else:
                    self.site.write_conf(text)
                self.assertEqual(op.cmd("SITE REHASH"), "550 REHASH refused: the configuration file cannot be used, "
                                                        "the settings stay.\r\n")
                self.site.proc.send_signal(signal.SIGHUP)
                time.sleep(1.5)
                self.assertIsNone(self.bot.line(0.2))  # no REHASH, no STOP, no START
                self.assertIn("old greeting", self.greeting())
                self.assertTrue(self.control("alice"))
        self.assertEqual(self.site.stdout().count("[main] rehash refused: the server keeps the settings it has"), 8)
        self.assertNotIn("server rehash! pray on", self.site.stdout())
        self.site.write_conf(good)
        self.sighup()

    def test_the_listener_follows_the_port_and_unnamed_strings_are_unset(self):
        from fixture import free_port
        self.start()
        old = self.site.port
        kept = self.control("alice")
        new = free_port()
        self.rewrite(f"port = {old};", f"port = {new};")
        self.rewrite('greeting = "old greeting";', "")
        self.site.port = new
        self.sighup()
        self.assertNotIn("old greeting", self.greeting())
        with self.assertRaises(OSError):
            Control(old).close()
        self.assertTrue(kept.cmd("NOOP").startswith("200"))  # the session outlives its listener
        self.rewrite(f"port = {new};", "")  # an integer the file no longer names keeps its value
        self.sighup()
        self.assertTrue(self.control("op"))

    def test_the_file_named_with_f_is_read_again(self):
        with open(self.site.path("alt.conf"), "w") as f:
            f.write(self.site.conf.replace("old greeting", "alt greeting"))
        self.site.write_conf("# not this one\n")
        self.start("-f", "alt.conf")
        self.assertIn("alt greeting", self.greeting())
        alt = self.site.read("alt.conf").replace("alt greeting", "new alt greeting")
        with open(self.site.path("alt.conf"), "w") as f:
            f.write(alt)
        self.sighup()
        self.assertIn("new alt greeting", self.greeting())

    def test_quota_records_held_are_written_by_a_rehash(self):
        with open(os.path.join(self.root, "small.bin"), "wb") as disk:
            disk.write(pattern_bytes(50 * KB))
        self.start()
        f = self.ftp()
        f.retrbinary("RETR small.bin", lambda b: None)
        self.assertEqual(self.credits(), 100 * 1024 * 1024)  # held in memory, written once a minute
        self.sighup()
        self.assertEqual(self.credits(), 100 * 1024 * 1024 - 50 * KB)
        self.assertTrue(f.voidcmd("NOOP").startswith("200"))

    def test_account_file_names_stay_and_no_descriptor_is_left_open(self):
        self.start()
        self.rewrite('userfile = "users.dat";', 'userfile = "other.dat";')
        self.rewrite('quotafile = "quota.dat";', 'quotafile = "otherq.dat";')
        self.sighup()
        self.sighup()
        out = self.site.stdout()
        self.assertEqual(out.count('[main] userfile stays "users.dat" until the next start'), 2)
        self.assertEqual(out.count('[main] quotafile stays "quota.dat" until the next start'), 2)
        self.assertTrue(self.control("alice"))
        self.assertFalse(os.path.exists(self.site.path("other.dat")))
        self.assertFalse(os.path.exists(self.site.path("otherq.dat")))
        fds = os.listdir(f"/proc/{self.site.proc.pid}/fd")
        targets = [os.readlink(f"/proc/{self.site.proc.pid}/fd/{fd}") for fd in fds]
        self.assertEqual(targets.count(self.site.path("users.dat")), 1)
        self.assertEqual(targets.count(self.site.path("quota.dat")), 1)

    def test_pending_tests_survive_a_rehash(self):
        self.start()
        f = self.ftp()
        self.put(f, "first.hng", b"x")
        name = "later, with commas.zip"
        self.put(f, name, b"good" * 25)
        self.rewrite("checktimeout = 3600", "checktimeout = 1")
        self.sighup()
        self.wait_log("TEST alice GOOD " + name, timeout=20)
        self.wait_log("TEST alice unknown first.hng", timeout=20)
        self.assertIn(f"[check] re-queuing alice,100,3,{os.path.join(self.root, name)}", self.site.stdout())
        self.assertFalse(os.path.exists(self.site.path(".check-rescan.txt")))
        self.assertEqual(self.site.stop(), 0)
        self.assertEqual(self.credits(), 100 * 1024 * 1024 + (100 + 1) * 3)

    def test_a_stop_during_a_rehash_still_stops(self):
        self.start()
        self.site.proc.send_signal(signal.SIGHUP)
        self.assertEqual(self.bot.line(10), "REHASH|user=SIGHUP\n")
        time.sleep(0.5)
        t0 = time.time()
        self.assertEqual(self.site.stop(), 0)
        self.assertLess(time.time() - t0, 5)
        self.assertIn("[main] stop requested during the rehash: nothing more is started", self.site.stdout())


class Rescan(RehashBase):
    def make(self, where, names, text="good"):
        os.makedirs(os.path.join(self.root, where), exist_ok=True)
        for n in names:
            with open(os.path.join(self.root, where, n), "w") as disk:
                disk.write(text)

    def test_rescan_queues_regular_files_and_refuses_what_it_must(self):
        self.make("rel", ["a.zip", "b.zip", "c.zip", "notes.nfo"])
        os.makedirs(os.path.join(self.root, "rel", "d.zip"))
        os.symlink(self.site.path("good.sh"), os.path.join(self.root, "rel", "e.zip"))
        self.make("plain", ["p.zip"])
        self.make("many", [f"f{i:04}.txt" for i in range(1001)])
        self.make("enough", [f"f{i:04}.txt" for i in range(1000)])
        self.start()
        c = self.control("alice")
        self.assertEqual(c.cmd("SITE RESCAN"), "200-SITE ReScan\r\n There are 0 items in the check queue\r\n"
                                               "200 SITE ReScan\r\n")
        self.make("", ["top.zip"])
        self.assertIn(" Re-added 1 item to be re-checked.\r\n", c.cmd("SITE RESCAN top.zip"))
        self.wait_log("TEST <rescan> GOOD top.zip")
        self.assertIn(f"makenode '{self.root}/top.zip'", self.site.stdout())  # one slash
        c.cmd("CWD /rel")
        self.assertEqual(c.cmd("SITE RESCAN *.zip"), "200-SITE ReScan\r\n There are 0 items in the check queue\r\n"
                                                     " Re-added 3 items to be re-checked.\r\n200 SITE ReScan\r\n")
        for n in ("a.zip", "b.zip", "c.zip"):
            self.wait_log("TEST <rescan> GOOD " + n)
        self.assertNotIn("e.zip", self.log())
        self.assertIn(" Re-added 0 items to be re-checked.\r\n", c.cmd("SITE RESCAN *.rar"))
        self.assertIn(" Re-added 1 item to be re-checked.\r\n", c.cmd("SITE RESCAN a.*"))
        c.cmd("CWD /plain")
        self.assertEqual(c.cmd("SITE RESCAN *"), "550 No file checks in this section.\r\n")
        c.cmd("CWD /many")
        self.assertEqual(c.cmd("SITE RESCAN *.txt"), "550 Too many files to rescan, 1000 at most.\r\n")
        c.cmd("CWD /enough")
        self.assertIn(" Re-added 1000 items to be re-checked.\r\n", c.cmd("SITE RESCAN *.txt"))
        self.wait_log("TEST <rescan> GOOD f0999.txt")
        self.assertNotIn("/many/", self.log() + self.site.stdout())
        # A working directory that became a link out of the tree is refused by the path check.
        self.make("gone", [])
        c.cmd("CWD /gone")
        os.rmdir(os.path.join(self.root, "gone"))
        os.symlink(self.site.dir, os.path.join(self.root, "gone"))
        self.assertEqual(c.cmd("SITE RESCAN *.zip"), "550 : No such file OR directory.\r\n")
        self.assertNotIn("good.sh", self.log())


class GroupSections(RehashBase):
    extra = RehashBase.extra + 'section { path = "/grp"; name = "_groups_default_"; };\n'

    def test_a_groups_section_is_made_again(self):
        os.makedirs(os.path.join(self.root, "grp", "staff"))
        with open(self.site.path("groups.dat"), "wb") as f:
            f.write(b"GR01" + group_record("staff", 1, ["op"]))
        self.start()
        for rehash in (False, True):
            if rehash:
                self.sighup()
            with self.subTest(rehash=rehash):
                self.assertTrue(self.control("alice").cmd("CWD /grp/staff").startswith("581 "))
                self.assertTrue(self.control("op").cmd("CWD /grp/staff").startswith("250"))


class Relays(unittest.TestCase):
    """A relay connection ends at a rehash; the next relayed command logs in by the new section."""

    def test_a_rehash_ends_the_relay_and_the_new_section_is_used(self):
        from test_relay import FakeFtp
        fake = FakeFtp()
        self.addCleanup(fake.close)
        remote = f'section {{ path = "/remote/*"; remote = "ruser:rpass@127.0.0.1:{fake.port}"; }};\n'
        site = Site(extra="showlastlogin = 0;\nloginlimit = 5;\n" + remote)
        self.addCleanup(site.close)
        site.write_conf(site.conf + f'usechroot = "{site.root}";\nusesoftchroot = 1;\nusesetuid = 0;\n')
        os.makedirs(os.path.join(site.root, "remote"))
        site.add_user("alice")
        site.start()
        c = Control(site.port)
        self.addCleanup(c.close)
        self.assertTrue(c.login("alice").startswith("230"))
        self.assertEqual(c.cmd("CWD /remote"), "250 CWD command successful\r\n")
        self.assertEqual(len(fake.sessions), 1)
        site.write_conf(site.conf.replace("ruser:rpass@", "newuser:newpass@"))
        site.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 15
        while "pray off" not in site.stdout() and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(c.cmd("SIZE x"), "213 42\r\n")
        self.assertEqual(len(fake.sessions), 2)
        self.assertIn("USER newuser", [line for line, _ in fake.lines(1)])
        self.assertEqual(site.stop(), 0)


def child_euids(pid):
    """Effective uids of the process's children."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                status = dict(l.split(":", 1) for l in f.read().splitlines() if ":" in l)
        except OSError:
            continue
        if status.get("PPid", "").strip() == str(pid):
            out.append(int(status["Uid"].split()[1]))
    return out


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class Identity(RehashBase):
    extra = RehashBase.extra + "usesetuid = 1;\n"

    def test_children_of_a_rehash_run_as_at_start_and_so_does_the_server(self):
        os.chmod(self.root, 0o777)
        s = self.site
        s.out = open(s.path("stdout.txt"), "w+")
        s.err = open(s.path("stderr.txt"), "w+")
        s.proc = subprocess.Popen(["setpriv", "--ruid=65534", "--euid=0", "--", BIN, "-v"], cwd=s.dir,
                                  stdout=s.out, stderr=s.err, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        s.wait_listening()
        self.assertRegex(self.bot.line(), r"^START\|")
        before = child_euids(s.proc.pid)
        self.assertEqual(set(before), {65534})
        self.sighup()
        time.sleep(0.5)
        after = child_euids(s.proc.pid)
        self.assertEqual(set(after), {65534})
        self.assertEqual(len(after), len(before))  # the old children are gone, as many new ones run
        with open(f"/proc/{s.proc.pid}/status") as f:
            uid = next(l for l in f if l.startswith("Uid:")).split()
        self.assertEqual(uid[2], "65534")
        f = self.ftp()
        self.put(f, "new.arg", b"x")
        self.wait_log("TEST alice GOOD new.arg")
        self.assertIn(f"{os.path.join(self.root, 'new.arg')}|10000", self.site.read("out/args.txt"))


@unittest.skipUnless(os.geteuid() == 0, "a real chroot needs root")
class RealChroot(RehashBase):
    def conf(self, timeout=None):
        return super().conf(timeout).replace("usesoftchroot = 1;", "usesoftchroot = 0;")

    def test_a_rehash_is_refused_and_answered_so(self):
        self.start()
        op = self.control("op")
        self.assertEqual(op.cmd("SITE REHASH"), "550 REHASH refused: rehashing not possible without softchroot.\r\n")
        self.site.proc.send_signal(signal.SIGHUP)
        time.sleep(1.5)
        self.assertIsNone(self.bot.line(0.2))
        self.assertEqual(self.site.stdout().count("[main] rehashing not possible without softchroot"), 2)
        self.assertTrue(op.cmd("NOOP").startswith("200"))


if __name__ == "__main__":
    unittest.main()
