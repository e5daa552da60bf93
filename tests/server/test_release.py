"""Release states and races of the real binary: markers after each upload of a release, one
COMPLETE, two racers announced in order to the test bot, names the server keeps for itself,
a planted state file, SITE RACES, SITE INCOMPLETES and the X-DUPE lines."""
import ftplib
import io
import os
import shutil
import subprocess
import time
import unittest
import zlib

import fixture
from bot import Bot
from fixture import free_udp_port, Site

FILES = ["Rel-0.r00", "Rel-1.r00", "Rel-2.r00"]
SFV = "".join(f"{n} 0000000{i}\r\n" for i, n in enumerate(FILES))


class ReleaseBase(unittest.TestCase):
    extra = ""

    def setUp(self):
        self.bot = Bot("bot secret")
        self.site = Site()
        self.root = self.site.root
        self.site.write_conf(self.site.conf + (
            f'usechroot = "{self.root}";\nusesoftchroot = 1;\nusesetuid = 0;\nuseident = 0;\n'
            f'showlastlogin = 0;\nloginlimit = 5;\nuploadlimit = 3;\ndownloadlimit = 3;\ngreeting = "SITE";\nirc_src_port = {free_udp_port()};\n' + self.bot.conf() +
            'section { path = "/"; };\n'
            'section { path = "/mp3"; name = "MP3"; announce = on; racestats = on; incompletes = on;'
            ' filecheck = on; };\n'
            'filecheck { ext = "*"; prog = "NOCHECK"; };\n' + self.extra))
        self.site.add_user("alice", level="DELE")  # may remove the test's release directory
        self.site.add_user("bob")
        self.rel = os.path.join(self.root, "mp3", "Rel")
        os.makedirs(self.rel)
        self.start()
        self.assertRegex(self.bot.line(), r"^START\|")
        self.clients = []

    def start(self):
        self.site.start()

    def tearDown(self):
        for c in self.clients:
            try:
                c.close()
            except OSError:
                pass
        self.site.close()
        self.bot.close()

    def ftp(self, user="alice"):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.site.port, timeout=20)
        f.login(user, "secret")
        f.voidcmd("TYPE I")
        f.cwd("/mp3/Rel")
        self.clients.append(f)
        return f

    def put(self, f, name, data=b"x" * 1000):
        return f.storbinary(f"STOR {name}", io.BytesIO(data))

    def markers(self):
        keep = set(FILES) | {"rel.sfv", ".message"}
        return sorted(n for n in os.listdir(self.rel)
                      if n not in keep and not n.startswith(".state-") and not n.startswith(".racestats-"))

    def lines(self):
        out = []
        while (line := self.bot.line(0.5)) is not None:
            out.append(line)
        return out


class Markers(ReleaseBase):
    def test_shuffled_release_markers_after_each_step_and_one_complete(self):
        f = self.ftp()
        self.put(f, "rel.sfv", SFV.encode())
        self.assertEqual(self.markers(), ["-[SITE]_INCOMPLETE_0%_0_OF_3_FILES_[SITE]-", "rel-0.r00-missing",
                                          "rel-1.r00-missing", "rel-2.r00-missing"])
        self.assertTrue(os.path.isdir(os.path.join(self.root, "mp3", "Rel-(INCOMPLETE)")))
        self.put(f, FILES[2])
        self.assertEqual(self.markers(), ["-[SITE]_INCOMPLETE_33%_1_OF_3_FILES_[SITE]-", "rel-0.r00-missing",
                                          "rel-1.r00-missing"])
        self.put(f, FILES[0])
        self.assertEqual(self.markers(), ["-[SITE]_INCOMPLETE_66%_2_OF_3_FILES_[SITE]-", "rel-1.r00-missing"])
        reply = f.sendcmd("SITE INCOMPLETES")
        self.assertIn("| mp3/Rel                                                      |  2/03 |  67% |", reply)
        self.put(f, FILES[1])
        self.assertEqual(self.markers(), ["-[SITE]_COMPLETE_100%_3_OF_3_FILES_[SITE]-"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "mp3", "Rel-(INCOMPLETE)")))
        # Uploaded again: no second COMPLETE.
        self.put(f, FILES[1])
        lines = self.lines()
        self.assertEqual(lines[0], "SFV|section=MP3|dir=Rel|fname=rel.sfv|user=alice|count=3\n")
        self.assertEqual([l for l in lines if l.startswith("COMPLETE|")],
                         ["COMPLETE|section=MP3|user=alice|dir=Rel|size=0\n"])
        self.assertIn("No incomplete releases!", f.sendcmd("SITE INCOMPLETES"))
        # Deleting the list cleans up its markers and state.
        f.delete("rel.sfv")
        f.voidcmd("NOOP")  # the clean-up follows the DELE reply
        self.assertEqual(self.markers(), [])
        self.assertFalse(os.path.exists(os.path.join(self.rel, ".state-rel")))

    def test_names_the_server_keeps_are_refused(self):
        f = self.ftp()
        for name in (".state-rel", ".racestats-rel", "x.r00-missing", "-[SITE]_COMPLETE_100%_1_OF_1_FILES_[SITE]-"):
            with self.assertRaises(ftplib.error_perm) as e:
                self.put(f, name)
            self.assertEqual(str(e.exception), f"553 {name}: File name not allowed.")
            self.assertFalse(os.path.exists(os.path.join(self.rel, name)))
        self.put(f, "plain.r00")
        f.sendcmd("RNFR plain.r00")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("RNTO .state-x")
        self.assertEqual(str(e.exception), "553 .state-x: File name not allowed.")
        self.assertTrue(os.path.exists(os.path.join(self.rel, "plain.r00")))

    def test_planted_state_file_with_a_hostile_name_is_ignored(self):
        record = bytearray(796)
        record[256:256 + 12] = b"../../x.sfv\0"
        record[512:512 + 10] = b".state-rel"
        entry = bytearray(300)
        entry[0:14] = b"../../../evil\0"
        entry[256:264] = b"00000000"
        with open(os.path.join(self.rel, ".state-evil"), "wb") as out:
            out.write(bytes(record) + bytes(entry))
        f = self.ftp()
        self.put(f, "a.r00")
        self.assertEqual(self.markers(), ["a.r00"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "evil-missing")))
        self.assertIn("Corrupt sfv statefile: .state-evil", self.site.stdout())


class Racing(ReleaseBase):
    def test_two_racers_announced_in_order_with_the_summary(self):
        alice, bob = self.ftp("alice"), self.ftp("bob")
        self.put(alice, "rel.sfv", SFV.encode())
        self.put(alice, FILES[0], b"a" * 200000)
        self.put(bob, FILES[1], b"b" * 100000)
        races = alice.sendcmd("SITE RACES")
        self.assertIn("|  2/3 files complete by 2 racers averaging", races)
        self.assertIn("|  bob 1/3 files avg", races)
        self.put(alice, FILES[2], b"a" * 200000)
        kinds = [l.split("|", 1)[0] for l in self.lines()]
        self.assertEqual(kinds, ["SFV", "RACERSTART", "RACERNEW", "RACEHALF", "COMPLETE", "RACEEND", "RACEREND",
                                 "RACEREND"])
        with open(os.path.join(self.rel, ".message"), "rb") as m:
            summary = m.read().decode("latin-1")
        self.assertTrue(summary.startswith("RACE COMPLETED:\r\n [MP3] Completed: Rel by 2 uploaders in "), summary)
        self.assertIn(" [MP3]   [1] alice@NoGroup 2/3 ", summary)
        self.assertIn(" [MP3]   [2] bob@NoGroup 1/3 ", summary)
        self.assertIn("There are currently no races!", alice.sendcmd("SITE RACES"))

    def test_removed_release_leaves_memory(self):
        f = self.ftp()
        self.put(f, "rel.sfv", SFV.encode())
        self.put(f, FILES[0])
        self.assertIn("| Rel ", f.sendcmd("SITE RACES"))
        for name in (FILES[0], "rel.sfv"):
            f.delete(name)
        f.voidcmd("NOOP")
        self.assertEqual(sorted(os.listdir(self.rel)), [".racestats-rel"])
        f.cwd("/mp3")
        self.assertEqual(f.sendcmd("RMD Rel"), "250 RMD command successful.")
        self.assertIn("There are currently no races!", f.sendcmd("SITE RACES"))
        self.assertIn("No incomplete releases!", f.sendcmd("SITE INCOMPLETES"))
        self.assertFalse(os.path.exists(self.rel))

    def test_xdupe_lines_name_the_files_started_since_the_users_last_one(self):
        alice, bob = self.ftp("alice"), self.ftp("bob")
        self.put(alice, "rel.sfv", SFV.encode())
        alice.voidcmd("SITE XDUPE 2")
        self.put(alice, FILES[0])
        self.put(bob, FILES[1])
        reply = self.put(alice, FILES[2])
        pad = " " * (66 - len(FILES[1]))
        self.assertEqual(reply.split("\n")[:2], [f"226- X-DUPE: {pad}{FILES[2]}", f"226- X-DUPE: {pad}{FILES[1]}"])
        self.assertNotIn(FILES[0], reply)

class Checksums(ReleaseBase):
    extra = 'filecheck { ext = "*.r0?"; prog = "INTERNAL"; };\n'

    def wait_log(self, needle, count=1, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.site.read("xfer.log").count(needle) >= count:
                return
            time.sleep(0.05)
        self.fail(f"{needle!r} not logged:\n" + self.site.read("xfer.log"))

    def test_bad_upload_then_a_good_one(self):
        f = self.ftp()
        sfv = "".join("%s %08x\r\n" % (n, zlib.crc32(n.encode())) for n in FILES[:2])
        self.put(f, "rel.sfv", sfv.encode())
        self.put(f, FILES[0], b"not what the list says")
        self.wait_log(f"TEST alice BAD {FILES[0]}")
        self.assertEqual(self.markers(), ["-[SITE]_INCOMPLETE_0%_0_OF_2_FILES_[SITE]-", "rel-0.r00-failed",
                                          "rel-1.r00-missing"])
        self.put(f, FILES[0], FILES[0].encode())
        self.wait_log(f"TEST alice GOOD {FILES[0]}")
        self.assertEqual(self.markers(), ["-[SITE]_INCOMPLETE_50%_1_OF_2_FILES_[SITE]-", "rel-1.r00-missing"])
        self.put(f, FILES[1], FILES[1].encode())
        self.wait_log(f"TEST alice GOOD {FILES[1]}")
        self.assertEqual(self.markers(), ["-[SITE]_COMPLETE_100%_2_OF_2_FILES_[SITE]-"])
        kinds = [l.split("|", 1)[0] for l in self.lines()]
        self.assertEqual(kinds.count("COMPLETE"), 1, kinds)
        self.assertLess(kinds.index("COMPLETE"), kinds.index("RACEEND"))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class Identity(ReleaseBase):
    """The server's own identity is not root: a user's 0755 release directory refuses it, so the
    state, race and message files and the markers are written with root rights, owned by the release's owner."""
    UID0 = 10000
    extra = f"usesetuid = 1;\nuseridstart = {UID0};\n"

    def start(self):
        os.chmod(self.site.dir, 0o755)
        os.chmod(self.root, 0o755)
        os.chown(self.rel, self.UID0, -1)  # alice's
        os.chmod(self.rel, 0o755)
        s = self.site
        s.out = open(s.path("stdout.txt"), "w+")
        s.err = open(s.path("stderr.txt"), "w+")
        s.proc = subprocess.Popen(["setpriv", "--ruid=65534", "--euid=0", "--", fixture.BIN, "-v"], cwd=s.dir,
                                  stdout=s.out, stderr=s.err, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        s.wait_listening()

    def test_files_of_a_release_belong_to_its_owner(self):
        alice, bob = self.ftp("alice"), self.ftp("bob")
        self.put(alice, "rel.sfv", SFV.encode())
        for name in (".state-rel", ".racestats-rel", "rel-0.r00-missing",
                     "-[SITE]_INCOMPLETE_0%_0_OF_3_FILES_[SITE]-"):
            st = os.stat(os.path.join(self.rel, name))
            self.assertEqual(st.st_uid, self.UID0, name)
        self.assertEqual(os.stat(os.path.join(self.rel, ".state-rel")).st_mode & 0o777, 0o644)
        for name in FILES:
            self.put(alice, name)
        self.assertEqual(self.markers(), ["-[SITE]_COMPLETE_100%_3_OF_3_FILES_[SITE]-"])
        self.assertEqual(os.stat(os.path.join(self.rel, ".message")).st_uid, self.UID0)
        # bob may not write in alice's directory, and no marker makes him able to.
        with self.assertRaises(ftplib.error_perm):
            self.put(bob, "extra.r00")


if __name__ == "__main__":
    unittest.main()
