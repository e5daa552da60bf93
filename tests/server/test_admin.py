"""Account and group administration, NUKE and UNNUKE, through the real binary."""
import os
import shutil
import struct
import subprocess
import unittest

import fixture

from bot import Bot
from fixture import Control as Client, Site, free_udp_port, group_record

UID0 = 10000  # useridstart: uid of user record 0
MB = 1 << 20
MAX_MB = (2**63 - 1) >> 20


class AdminBase(unittest.TestCase):
    extra = ""
    users = ()  # (name, level) in record order
    groups = b""

    def setUp(self):
        self.bot = Bot("bot secret")
        self.site = Site(extra=f"showlastlogin = 0;\nloginlimit = 5;\nirc_src_port = {free_udp_port()};\n" + self.bot.conf() + self.extra)
        self.root = self.site.root
        self.site.conf += f'usechroot = "{self.root}";\nusesoftchroot = 1;\nusesetuid = 0;\n'
        self.site.write_conf()
        self.index = {}
        for i, (name, level) in enumerate(self.users):
            self.site.add_user(name, "secret", level)
            self.index[name] = i
        if self.groups:
            with open(self.site.path("groups.dat"), "wb") as f:
                f.write(b"GR01" + self.groups)
        self.clients = []
        self.start()

    def start(self):
        self.site.start()

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.site.close()
        self.bot.close()

    def login(self, name, password="secret"):
        c = Client(self.site.port)
        self.clients.append(c)
        self.assertEqual(c.login(name, password), f"230 User {name} logged in.\r\n")
        return c

    def quota(self, name, off, fmt):
        with open(self.site.path("quota.dat"), "rb") as f:
            f.seek(self.index[name] * 408 + off)
            return struct.unpack(fmt, f.read(struct.calcsize(fmt)))[0]

    def credits(self, name):
        return self.quota(name, 328, "<q")

    def user_field(self, name, off, fmt):
        with open(self.site.path("users.dat"), "rb") as f:
            f.seek(self.index[name] * 664 + off)
            return struct.unpack(fmt, f.read(struct.calcsize(fmt)))[0]

    def announcements(self):
        lines = []
        while (line := self.bot.line(0.5)) is not None:
            lines.append(line)
        return lines


class Accounts(AdminBase):
    users = (("op", "ALL"), ("bob", "0"), ("amy", "0"), ("ga", "0"), ("sf", "SETF"), ("pw", "PASS"))
    groups = (group_record("grp", 1, [("ga", 3, 3), "amy"]) + group_record("other", 2, ["bob"]))

    def setUp(self):
        super().setUp()
        self.op = self.login("op")

    def test_setcred_table_and_64_bit_edges(self):
        bob = self.login("bob")
        cases = [
            (self.op, "SETCRED bob 100", "200 bob credits set to 100   MB\r\n", 100 * MB),
            (self.op, "SETCRED bob +50", "200 bob +50    MB credits\r\n", 150 * MB),
            (self.op, "SETCRED bob -5000", "200 bob set to 0MB credits\r\n", 0),
            (bob, "SETCRED bob 100", "599 Special privilege level too low for CREDITS.\r\n", 0),
            (self.op, "SETCRED nobody 1", "530 User nobody unknown.\r\n", 0),
            (self.op, f"SETCRED bob {MAX_MB}", f"200 bob credits set to {MAX_MB} MB\r\n", MAX_MB * MB),
            (self.op, "SETCRED bob +1", "500 bob: credits would overflow, unchanged.\r\n", MAX_MB * MB),
            (self.op, f"SETCRED bob {MAX_MB + 1}",
             f"500 {MAX_MB + 1}: amount out of range, credits unchanged.\r\n", MAX_MB * MB),
            (self.op, "SETCRED bob 99999999999999999999",
             "500 99999999999999999999: amount out of range, credits unchanged.\r\n", MAX_MB * MB),
        ]
        for c, line, reply, after in cases:
            self.assertEqual(c.cmd("SITE " + line), reply, line)
            self.assertEqual(self.credits("bob"), after, line)
        self.assertTrue(self.op.cmd("SITE SETCRED bob").startswith("214"))

    def test_give_refusals_and_edges(self):
        self.op.cmd("SITE SETCRED op 10")
        cases = [
            ("GIVE bob 0", "200 Nice try, you can only give +'ve amounts\r\n"),
            ("GIVE bob -5", "200 Nice try, you can only give +'ve amounts\r\n"),
            ("GIVE bob 11", "200 You do not have 11MB credits to GIVE\r\n"),
            ("GIVE ghost 1", "530 User ghost unknown.\r\n"),
            (f"GIVE bob {MAX_MB + 1}", f"500 {MAX_MB + 1}: amount out of range, credits unchanged.\r\n"),
            ("GIVE bob 99999999999999999999", "500 99999999999999999999: amount out of range, credits unchanged.\r\n"),
            ("GIVE bob 4", "200 bob credits adjusted by 4MB\r\n"),
        ]
        for line, reply in cases:
            self.assertEqual(self.op.cmd("SITE " + line), reply, line)
        self.assertEqual((self.credits("op"), self.credits("bob")), (6 * MB, 4 * MB))
        # The receiver would overflow: nothing moves.
        self.op.cmd(f"SITE SETCRED bob {MAX_MB}")
        self.assertEqual(self.op.cmd("SITE GIVE bob 1"), "500 bob: credits would overflow, unchanged.\r\n")
        self.assertEqual((self.credits("op"), self.credits("bob")), (6 * MB, MAX_MB * MB))
        # Leeches and guests neither give nor take credits.
        self.op.cmd("SITE SETRATIO amy guest")
        self.assertEqual(self.op.cmd("SITE GIVE amy 1"), "200 amy has unlimited ratio, ignored.\r\n")
        self.assertEqual(self.op.cmd("SITE SETCRED amy 1"), "200 amy has no ratio, ignored.\r\n")
        self.assertEqual(self.login("amy").cmd("SITE GIVE bob 1"), "200 Disabled account may not GIVE credits\r\n")
        self.assertEqual((self.credits("op"), self.credits("amy")), (6 * MB, 0))

    def test_adduser_deluser_renuser(self):
        reply = self.op.cmd("SITE ADDUSER carl pw1")
        self.assertTrue(reply.startswith("200-User 'carl' created successfully.\r\n200-Limits:  logins="), reply)
        self.assertTrue(reply.endswith("200 adduser command successful.\r\n"), reply)
        cases = [
            (self.op, "ADDUSER carl x", "567 User carl already present.\r\n"),
            (self.op, "ADDUSER thirteenchars x", "500 Invalid user name 'thirteenchars'.\r\n"),
            (self.op, "RENUSER amy bob", "567 User bob already present.\r\n"),
            (self.op, "RENUSER ghost gone", "568 User ghost not found.\r\n"),
            (self.op, "DELUSER ghost", "568 User ghost not found.\r\n"),
            (self.login("bob"), "ADDUSER x y", "599 Special privilege level too low for ADDUSER.\r\n"),
            (self.login("ga"), "DELUSER bob", "500 User 'bob' isn't in group 'grp'\r\n"),
        ]
        for c, line, reply in cases:
            self.assertEqual(c.cmd("SITE " + line), reply, line)
        carl = self.login("carl", "pw1")
        amy = self.login("amy")
        self.assertEqual(self.op.cmd("SITE RENUSER amy amelia"), "200 renuser command successful.\r\n")
        self.assertEqual(amy.reply(), "569 You have been kicked off the server by admin op.\r\n")
        # The new name logs in and keeps the memberships, also as administrator.
        amelia = self.login("amelia")
        self.assertEqual(amelia.cmd("SITE CHGRP"), "280 Your current active group is 'grp'\r\n")
        info = self.op.cmd("SITE GROUPINFO grp")
        self.assertIn("| amelia      |", info)
        self.assertIn("|@ga          |", info)
        self.assertEqual(self.op.cmd("SITE DELUSER carl"), "200 deluser command successful.\r\n")
        self.assertEqual(carl.reply(), "569 You have been kicked off the server by admin op.\r\n")
        self.assertTrue(carl.closed())
        c = Client(self.site.port)
        self.clients.append(c)
        self.assertNotEqual(c.login("carl", "pw1")[:3], "230")
        log = self.site.read("admin.log")
        for text in ("op created account 'carl'", "op renamed account 'amy' to 'amelia'", "op deleted account 'carl'"):
            self.assertIn(text, log)

    def test_group_admin_adds_into_his_group(self):
        ga = self.login("ga")
        reply = ga.cmd("SITE ADDUSER dave pw2")
        self.assertTrue(reply.endswith("200 adduser command successful.\r\n"), reply)
        self.assertIn("| dave        |", self.op.cmd("SITE GROUPINFO grp"))
        self.assertIn("ga created account 'dave' As group: grp", self.site.read("admin.log"))
        cases = [
            ("SETRATIO amy leech", "583 No more leechslots available in group.\r\n"),
            ("SETRATIO amy 9", "583 No more bigger than max ratio available in group.\r\n"),
            ("SETRATIO bob 2", "500 User 'bob' isn't in group 'grp'\r\n"),
            ("SETRATIO amy 2", "200 User 'amy' ratio set to 1:2\r\n"),
            ("SETIP bob 1 *@1.2.3.4", "500 User 'bob' isn't in group 'grp'\r\n"),
        ]
        for line, reply in cases:
            self.assertEqual(ga.cmd("SITE " + line), reply, line)
        self.assertEqual(self.quota("amy", 40, "<i"), 2)
        # A full group takes nobody, whatever the words.
        self.op.cmd("SITE GROUPMOD grp 3")
        self.assertEqual(ga.cmd("SITE ADDUSER"), "583 No more slots available in group.\r\n")
        self.assertEqual(ga.cmd("SITE ADDUSER erin pw"), "583 No more slots available in group.\r\n")

    def test_rights_escalation_refused(self):
        sf = self.login("sf")
        pw = self.login("pw")
        cases = [
            (sf, "SETFLAGS bob +KICK", "599 Special privilege level too low for SETFLAGS.\r\n"),
            (sf, "SETFLAGS bob ALL", "599 Special privilege level too low for SETFLAGS.\r\n"),
            (sf, "SETFLAGS op -KICK", "599 Special privilege level too low for SETFLAGS.\r\n"),
            (pw, "SETPASS op stolen", "599 Special privilege level too low for SETPASS.\r\n"),
            (pw, "SETPASS bob fresh", "200 Changed password for user 'bob'\r\n"),
        ]
        for c, line, reply in cases:
            self.assertEqual(c.cmd("SITE " + line), reply, line)
        self.assertEqual(self.user_field("bob", 76, "<i"), 0)
        sf.cmd("SITE COLOUR 1")
        self.assertEqual(sf.cmd("SITE SETFLAGS bob +KICK"), "599 Special priviledge level too low for SETFLAGS.\r\n")
        sf.cmd("SITE COLOUR 0")
        self.assertTrue(sf.cmd("SITE SETFLAGS bob +SETF").startswith("200 User 'bob' userflags are now: "))
        self.assertEqual(self.user_field("bob", 76, "<i"), 0x100)
        self.assertEqual(self.user_field("op", 76, "<i"), -1)

    def test_live_sessions_take_the_change_and_keep_it(self):
        b1, b2, amy = self.login("bob"), self.login("bob"), self.login("amy")
        self.assertEqual(b1.cmd("SITE KICK amy"), "599 Special privilege level too low for KICK.\r\n")
        self.assertTrue(self.op.cmd("SITE SETFLAGS bob +KICK").startswith("200 User 'bob' userflags are now: "))
        self.assertEqual(self.op.cmd("SITE SETLIMIT bob login 7"), "200 User 'bob' login limit set to 7\r\n")
        self.assertEqual(self.op.cmd("SITE SETIP bob 2 *@127.0.0.1"), "200 User 'bob' pattern 2 set to '*@127.0.0.1'\r\n")
        self.assertEqual(b2.cmd("SITE KICK amy"), "269 KICK of user amy complete.\r\n")
        self.assertEqual(amy.reply(), "569 You have been kicked off the server by admin bob.\r\n")
        for c in (b1, b2):
            c.cmd("QUIT")
            c.closed()
        self.op.cmd("NOOP")
        self.assertEqual(self.user_field("bob", 76, "<i"), 0x200)
        self.assertEqual(self.user_field("bob", 516, "<I"), 7)
        self.assertEqual(self.user_field("bob", 108 + 30, "12s"), b"*@127.0.0.1\0")

    def test_ip_ratio_limit_flags_tables(self):
        cases = [
            ("SETIP bob 0 x", "200 Invalid pattern number 0 (1<=x<=10)\r\n"),
            ("SETIP bob 11 x", "200 Invalid pattern number 11 (1<=x<=10)\r\n"),
            ("SETIP ghost 1 x", "530 User ghost unknown.\r\n"),
            ("SETRATIO bob leech", "200 User 'bob' ratio set to: unlimited.\r\n"),
            ("SETRATIO bob guest", "200 User 'bob' ratio set to: guest.\r\n"),
            ("SETRATIO bob 5", "200 User 'bob' ratio set to 1:5\r\n"),
            ("SETRATIO ghost 5", "530 User ghost unknown.\r\n"),
            ("SETLIMIT bob download 3", "200 User 'bob' download limit set to 3\r\n"),
            ("SETLIMIT bob up def", "200 User 'bob' up limit set to 0\r\n"),
            ("SETLIMIT bob login disable", "200 User 'bob' login limit set to 0\r\n"),
            ("SETFLAGS ghost +KICK", "530 User ghost unknown.\r\n"),
            ("SETFLAGS bob", "200 User 'bob' userflags are: UF_NONE.\r\n"),
        ]
        for line, reply in cases:
            self.assertEqual(self.op.cmd("SITE " + line), reply, line)
        self.assertNotEqual(self.op.cmd("SITE SETRATIO bob -2")[:3], "200")
        self.assertNotEqual(self.op.cmd("SITE SETLIMIT bob sideways 2")[:3], "200")
        self.assertEqual(self.quota("bob", 40, "<i"), 5)
        self.assertEqual(self.user_field("bob", 524, "<I"), 3)
        self.assertEqual(self.user_field("bob", 516, "<I"), 0)
        # A stored level of 1023 counts as every right before the change.
        with open(self.site.path("users.dat"), "r+b") as f:
            f.seek(self.index["amy"] * 664 + 76)
            f.write(struct.pack("<I", 1023))
        self.assertTrue(self.op.cmd("SITE SETFLAGS amy -KICK").startswith("200 User 'amy' userflags are now: "))
        self.assertEqual(self.user_field("amy", 76, "<I"), 0xFFFFFFFF & ~0x200)

    def test_kick_chgrp_chown(self):
        b1, b2, bob_op = self.login("bob"), self.login("bob"), self.login("amy")
        cases = [
            (b1, "KICK amy", "599 Special privilege level too low for KICK.\r\n"),
            (self.op, "KICK ghost", "568 User ghost not found.\r\n"),
            (b1, "CHGRP", "280 Your current active group is 'other'\r\n"),
            (b1, "CHGRP grp", "581 You are not a member of group grp\r\n"),
            (b1, "CHGRP nope", "580 No such group nope.\r\n"),
            (b1, "CHOWN bob x", "599 Special privilege level too low for chown.\r\n"),
            (self.op, "CHOWN ghost x", "530 User ghost unknown.\r\n"),
        ]
        for c, line, reply in cases:
            self.assertEqual(c.cmd("SITE " + line), reply, line)
        self.assertEqual(b1.cmd("SITE KICK bob"), "269 KICK of user bob complete.\r\n")
        self.assertEqual(b2.reply(), "569 You have been kicked off the server by admin bob.\r\n")
        self.assertTrue(b2.closed())
        with open(os.path.join(self.root, "f"), "w"):
            pass
        outside = self.site.path("outside.txt")
        with open(outside, "w"):
            pass
        self.assertEqual(self.op.cmd("SITE CHOWN bob f"), "200 chown command successful.\r\n")
        self.assertEqual(os.stat(os.path.join(self.root, "f")).st_uid, UID0 + self.index["bob"])
        self.assertEqual(self.op.cmd("SITE CHOWN bob ../../../outside.txt"),
                         "550 ../../../outside.txt: No such file OR directory.\r\n")
        self.assertEqual(os.stat(outside).st_uid, 0)


class Groups(AdminBase):
    users = (("op", "ALL"), ("bob", "0"), ("amy", "0"), ("ga", "0"))
    groups = group_record("grp", 1, [("ga", 3, 3), "amy"]) + group_record("other", 2, ["bob"])

    def setUp(self):
        super().setUp()
        self.op = self.login("op")

    def test_group_commands_table(self):
        bob = self.login("bob")
        ga = self.login("ga")
        cases = [
            (self.op, "GROUPADD new",
             "200-Successfully added group new.\r\n200-Group has 5 slots and 0 leech slots.\r\n"
             "200-Group has unlimited simultaneous logins, 1:3 maximum ratio.\r\n"
             "200-Group users may idle for 900 seconds.\r\n200 OK.\r\n"),
            (self.op, "GROUPADD x 0", "500 You cannot have 0 or less slots for a group!\r\n"),
            (self.op, "GROUPADD x 2 3", "500 You cannot have more leech slots than slots in group!\r\n"),
            (self.op, "GROUPADD x 2 -1", "500 You cannot have a negative number of leech slots!\r\n"),
            (self.op, "GROUPADD NEW", "500 Group NEW already exists!\r\n"),
            (self.op, "GROUPADD a*b", "500 Invalid group name 'a*b'.\r\n"),
            (self.op, "GROUPADD a,b", "500 Invalid group name 'a,b'.\r\n"),
            (self.op, "GROUPADD twelvecharsx", "500 Invalid group name 'twelvecharsx'.\r\n"),
            (self.op, "GROUPADD", "500 GROUPADD <GROUP> [TOTALSLOTS] [LEECHSLOTS] [MAXLOGINS] [MAXRATIO] [MAXIDLE]\r\n"),
            (bob, "GROUPADD y", "599 Special privilege level too low for GROUPADD.\r\n"),
            (self.op, "GROUPMOD new 1 0 -1 0 0",
             "200-Successfully modified group new.\r\n200-Group has 1 slots and 0 leech slots.\r\n"
             "200-Group has unlimited simultaneous logins, unlimited maximum ratio.\r\n"
             "200-Group users may idle indefinitely.\r\n200 OK.\r\n"),
            (self.op, "GROUPMOD ghost", "500 Group ghost does not exist!\r\n"),
            (self.op, "GROUPUSER new +bob", "200 Successfully added user 'bob' to group 'new'.\r\n"),
            (self.op, "GROUPUSER new +bob", "500 User 'bob' is already in group 'new'.\r\n"),
            (self.op, "GROUPUSER new +amy", "583 No more slots available in group.\r\n"),
            (self.op, "GROUPUSER new +ghost", "500 User 'ghost' doesn't exist!\r\n"),
            (self.op, "GROUPUSER new -amy", "500 User 'amy' is not in group 'new'.\r\n"),
            (self.op, "GROUPUSER nope +bob", "500 Group 'nope' doesn't exist!\r\n"),
            (self.op, "GROUPUSER new +", "500 GROUPUSER <GROUP> +-<USER>\r\n"),
            (self.op, "GROUPADMIN new +bob", "200 User 'bob' is now an admin of group 'new'\r\n"),
            (self.op, "GROUPADMIN new +bob", "500 User 'bob' is already an admin of group 'new'\r\n"),
            (self.op, "GROUPADMIN new -bob", "200 User 'bob' is no longer an admin of group 'new'.\r\n"),
            (self.op, "GROUPADMIN new -bob", "500 User 'bob' isn't an admin of group 'new'\r\n"),
            (self.op, "GROUPADMIN new +amy", "500 User 'amy' is not in group 'new'\r\n"),
            (bob, "GROUPADMIN new +bob", "599 Special privilege level too low for GROUPADMIN.\r\n"),
            (bob, "GROUPINFO grp", "599 Special privilege level too low for GROUPINFO.\r\n"),
            (bob, "GROUPINFO", "500 GROUPINFO <GROUP>\r\n"),
            (self.op, "GROUPINFO nope", "500 No such group as `nope'\r\n"),
            (self.op, "GROUPDEL nope", "500 Group nope did not exist!\r\n"),
            (bob, "GADDUSER x", "200 Someone should code this\r\n"),
        ]
        for c, line, reply in cases:
            self.assertEqual(c.cmd("SITE " + line), reply, line)
        info = ga.cmd("SITE GROUPINFO grp")
        self.assertTrue(info.startswith("200- [GROUPINFO]\r\n"), info)
        self.assertIn("| Group: grp         | Slots:  2/10   ", info)
        self.assertIn("|@ga          | No tagline!        |   1:3 |", info)
        self.assertIn("| new         |  1/01|  0/00|     0|", self.op.cmd("SITE GROUPLIST"))

    def test_groupdel_moves_live_sessions(self):
        b1, b2 = self.login("bob"), self.login("bob")
        self.op.cmd("SITE GROUPUSER grp +bob")
        self.assertEqual(self.op.cmd("SITE GROUPDEL other"), "200 Group other was successfully fragged!\r\n")
        for c in (b1, b2):
            self.assertEqual(c.cmd("SITE CHGRP"), "280 Your current active group is 'grp'\r\n")
        self.assertEqual(self.op.cmd("SITE GROUPDEL grp"), "200 Group grp was successfully fragged!\r\n")
        for c in (b1, b2):
            self.assertEqual(c.cmd("SITE CHGRP"), "280 You are not in any groups.\r\n")
        self.assertNotIn(b"grp", open(self.site.path("groups.dat"), "rb").read())


class Nuke(AdminBase):
    users = (("op", "ALL"), ("bob", "0"), ("amy", "0"))
    unnuke = 1

    def setUp(self):
        self.extra = (f"unnuke = {self.unnuke};\n"
                      'section { path = "/"; };\nsection { path = "/mp3"; name = "MP3"; announce = 1; ratio = 2; };\n'
                      'section { path = "/arch/old"; name = "OLD"; };\n')
        super().setUp()
        for d in ("mp3/rel/cd1", "arch/old"):
            os.makedirs(os.path.join(self.root, d))
        self.files = {"mp3/rel/a.r00": ("bob", 3 * MB), "mp3/rel/cd1/b.r01": ("bob", MB),
                      "mp3/rel/c.r02": ("amy", 2 * MB), "mp3/rel/stray": (None, 5)}
        for path, (owner, size) in self.files.items():
            full = os.path.join(self.root, path)
            with open(full, "wb") as f:
                f.truncate(size)
            if owner:
                os.chown(full, UID0 + self.index[owner], -1)
        self.op = self.login("op")
        self.op.cmd("SITE SETCRED bob 100")
        self.op.cmd("SITE SETCRED amy 100")
        self.announcements()

    def nuked(self):
        return os.path.join(self.root, "mp3", "NUKED-rel")

    def test_refused_paths_and_words(self):
        os.makedirs(os.path.join(self.root, "mp3", "rel2"))
        cases = [
            ("NUKE / 3 bad", "500 Invalid path\r\n"),
            ("NUKE /mp3 3 bad", "500 Invalid path\r\n"),
            ("NUKE /mp3/ 3 bad", "500 Invalid path\r\n"),
            ("NUKE /arch 3 bad", "500 Invalid path\r\n"),
            ("NUKE ../x 3 bad", "550 ../x: No such file OR directory.\r\n"),
            ("NUKE /mp3/rel/../../.. 3 bad", "550 /mp3/rel/../../..: No such file OR directory.\r\n"),
            ("NUKE . 3 bad", "550 .: No such file OR directory.\r\n"),
            ("NUKE /mp3/none 3 bad", "550 /mp3/none: No such file OR directory.\r\n"),
            ("NUKE /mp3/rel 3", "599 Usage: NUKE <RELEASE> <MULTI> <REASON>\r\n"),
            ("NUKE /mp3/rel -1 gift", "599 Usage: NUKE <RELEASE> <MULTI> <REASON>\r\n"),
            ("NUKE /mp3/rel 2147483648 big", "599 Usage: NUKE <RELEASE> <MULTI> <REASON>\r\n"),
            ("NUKE /mp3/rel 3x r", "599 Usage: NUKE <RELEASE> <MULTI> <REASON>\r\n"),
            ("UNNUKE rel2 3 r", "550 rel2: No such file OR directory.\r\n"),
            ("UNNUKE mp3/rel 3 r", "550 mp3/rel: No such file OR directory.\r\n"),
        ]
        for line, reply in cases:
            self.assertEqual(self.op.cmd("SITE " + line), reply, line)
        big = os.path.join(self.root, "mp3/rel/huge")
        with open(big, "wb") as f:
            f.truncate(1 << 40)
        os.chown(big, UID0 + self.index["bob"], -1)
        self.assertEqual(self.op.cmd("SITE NUKE /mp3/rel 2147483647 r"), "599 Usage: NUKE <RELEASE> <MULTI> <REASON>\r\n")
        os.unlink(big)
        bob = self.login("bob")
        self.assertEqual(bob.cmd("SITE NUKE /mp3/rel 3 r"), "599 You do not have access to NUKE!\r\n")
        self.assertTrue(os.path.isdir(os.path.join(self.root, "mp3", "rel")))
        self.assertEqual(self.credits("bob"), 100 * MB)
        # A NUKED- directory without a marker is no nuked release.
        os.makedirs(os.path.join(self.root, "mp3", "NUKED-fake"))
        self.op.cmd("CWD /mp3")
        self.assertEqual(self.op.cmd("SITE UNNUKE fake 3 r"), "500 NUKED-fake holds no nuke marker, not unnuked.\r\n")

    def test_nuke_then_unnuke_refunds_once(self):
        self.op.cmd("CWD /mp3")
        reply = self.op.cmd("SITE NUKE rel 3 bad|crc\x01 / fake")
        lines = reply.split("\r\n")
        self.assertEqual(lines[:3], ["200-[ NUKE BEGIN ]", "200-Nuked : rel at x3", "200-Reason: bad|crc\x01 / fake"])
        self.assertIn("200- `--> bob/Unknown punished for 2 files 4.00 MB in size (24.00 MB creds)", lines)
        self.assertIn("200- `--> amy/Unknown punished for 1 files 2.00 MB in size (12.00 MB creds)", lines)
        self.assertTrue(reply.endswith("200 [ NUKE END ]\r\n"))
        self.assertEqual(self.credits("bob"), 76 * MB)
        self.assertEqual(self.credits("amy"), 88 * MB)
        self.assertEqual((self.quota("bob", 80, "<I"), self.quota("bob", 88, "<Q")), (2, 4 * MB))
        entries = os.listdir(self.nuked())
        self.assertIn("NUKED_by_op_at_x3_for_bad|crc_ _ fake", entries)
        record = os.path.join(self.nuked(), ".nuke-charges")
        self.assertEqual(os.stat(record).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(record).st_uid, 0)
        placeholder = os.path.join(self.root, "mp3", "rel")
        self.assertTrue(os.path.isfile(placeholder))
        self.assertEqual(os.path.getsize(placeholder), 0)
        self.assertIn("NUKE op rel x3 bad|crc\x01 / fake", self.site.read("xfer.log"))
        said = self.announcements()
        self.assertIn("NUKE|section=MP3|dir=rel|nuker=op|multiplier=3|reason=bad!crc  / fake\n", said)
        self.assertIn("NUKEE|section=MP3|user=bob|group=Unknown|files=2|mbytes=4.00|credits=24.00\n", said)
        # No client may touch the record.
        bob = self.login("bob")
        bob.cmd("CWD /mp3/NUKED-rel")
        self.assertEqual(bob.cmd("DELE .nuke-charges"), "550 Permission denied.\r\n")
        self.assertEqual(bob.cmd("RNFR a.r00")[:3], "350")
        self.assertEqual(bob.cmd("RNTO .nuke-charges"), "553 .nuke-charges: File name not allowed.\r\n")
        # A different multiplier still refunds exactly the charge, and only once.
        reply = self.op.cmd("SITE UNNUKE rel 9 oops")
        self.assertTrue(reply.startswith("200-[ UNNUKE BEGIN ]\r\n200-UnNuked: rel at x9\r\n200-Reason : oops\r\n"), reply)
        self.assertIn("200- `--> bob/Unknown reimbursed for 2 files 4.00 MB in size (24.00 MB creds)\r\n", reply)
        self.assertEqual((self.credits("bob"), self.credits("amy")), (100 * MB, 100 * MB))
        self.assertEqual((self.quota("bob", 80, "<I"), self.quota("bob", 88, "<Q")), (0, 0))
        self.assertNotEqual(self.quota("bob", 308, "<I"), 0)
        rel = os.path.join(self.root, "mp3", "rel")
        self.assertEqual(sorted(os.listdir(rel)), ["a.r00", "c.r02", "cd1", "stray"])
        self.assertIn("UNNUKEE|section=MP3|user=amy|group=Unknown|files=1|mbytes=2.00|credits=12.00\n",
                      self.announcements())
        self.assertEqual(self.op.cmd("SITE UNNUKE rel 3 again"), "550 rel: No such file OR directory.\r\n")
        self.assertEqual(self.credits("bob"), 100 * MB)

    def test_unnuke_keeps_a_foreign_entry_and_a_taken_target(self):
        self.op.cmd("SITE NUKE /mp3/rel 1 r")
        os.unlink(os.path.join(self.root, "mp3", "rel"))
        with open(os.path.join(self.root, "mp3", "rel"), "w") as f:
            f.write("not empty")
        self.op.cmd("CWD /mp3")
        self.assertEqual(self.op.cmd("SITE UNNUKE rel 1 r"), "553 rel exists and is no placeholder, not unnuked.\r\n")
        self.assertTrue(os.path.isdir(self.nuked()))
        os.makedirs(os.path.join(self.root, "mp3", "rel2"))
        os.makedirs(os.path.join(self.root, "mp3", "NUKED-rel2"))
        self.assertEqual(self.op.cmd("SITE NUKE rel2 1 r")[:4], "550 ")
        self.assertTrue(os.path.isdir(os.path.join(self.root, "mp3", "rel2")))


class NukeDeleting(Nuke):
    unnuke = 0

    def test_nuke_deletes_and_unnuke_is_refused(self):
        reply = self.op.cmd("SITE NUKE /mp3/rel 0 free")
        self.assertTrue(reply.endswith("200 [ NUKE END ]\r\n"), reply)
        self.assertIn("200- `--> bob/Unknown punished for 2 files 4.00 MB in size (0.00 MB creds)\r\n", reply)
        self.assertEqual(os.listdir(self.nuked()), ["NUKED_by_op_at_x0_for_free"])
        self.assertEqual(self.credits("bob"), 100 * MB)
        self.assertEqual(self.quota("bob", 80, "<I"), 2)
        self.assertEqual(self.op.cmd("SITE UNNUKE rel 0 free"), "599 Sorry, this server is not enabled for unnuking!\r\n")

    test_refused_paths_and_words = None
    test_nuke_then_unnuke_refunds_once = None
    test_unnuke_keeps_a_foreign_entry_and_a_taken_target = None


class NoQuotaFile(AdminBase):
    """Without a quota file the credit commands say so instead of acting on nothing."""
    users = (("op", "ALL"), ("bob", "0"))
    groups = group_record("grp", 1, ["bob"])

    def start(self):
        self.site.conf = self.site.conf.replace('quotafile = "quota.dat";\n', "")
        self.site.conf += 'section { path = "/"; };\n'
        self.site.write_conf()
        super().start()

    def test_replies(self):
        op = self.login("op")
        no = "500 No quota file is in use: credits are not kept.\r\n"
        self.assertEqual(op.cmd("SITE SETCRED bob 5"), no)
        self.assertEqual(op.cmd("SITE GIVE bob 5"), no)
        info = op.cmd("SITE GROUPINFO grp")
        self.assertIn("| No quota file is in use: the members' statistics are not kept.              |\r\n", info)
        self.assertIn("| bob         | No tagline!        |   1:3 |     - |     - |       - |       - |\r\n", info)
        os.makedirs(os.path.join(self.root, "rel"))
        with open(os.path.join(self.root, "rel", "f"), "wb") as f:
            f.truncate(MB)
        os.chown(os.path.join(self.root, "rel", "f"), UID0 + self.index["bob"], -1)
        reply = op.cmd("SITE NUKE /rel 1 r")
        self.assertIn("200- No quota file is in use: nobody is charged.\r\n", reply)
        self.assertIn("200- `--> bob/Unknown punished for 1 files 1.00 MB in size (3.00 MB creds)\r\n", reply)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class NukeUnprivileged(Nuke):
    """The server runs with a real user id that is not root: the nuke's own files are root's."""
    NOBODY = 65534
    test_refused_paths_and_words = None
    test_unnuke_keeps_a_foreign_entry_and_a_taken_target = None

    def start(self):
        s = self.site
        os.chmod(s.dir, 0o755)
        s.conf = s.conf.replace("usesetuid = 0;", "usesetuid = 1;")
        s.write_conf()
        s.out = open(s.path("stdout.txt"), "w+")
        s.err = open(s.path("stderr.txt"), "w+")
        s.proc = subprocess.Popen(["setpriv", f"--ruid={self.NOBODY}", "--euid=0", "--", fixture.BIN, "-v"],
                                  cwd=s.dir, stdout=s.out, stderr=s.err,
                                  env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        s.wait_listening()

    def setUp(self):
        super().setUp()
        os.chmod(os.path.join(self.root, "mp3"), 0o777)  # the placeholder is made as the ordinary identity

    def test_a_forged_charge_record_refunds_nothing(self):
        self.assertTrue(self.op.cmd("SITE NUKE /mp3/rel 3 bad").endswith("200 [ NUKE END ]\r\n"))
        record = os.path.join(self.nuked(), ".nuke-charges")
        self.assertEqual((os.stat(record).st_uid, os.stat(record).st_mode & 0o777), (0, 0o600))
        self.assertEqual(self.credits("bob"), 76 * MB)
        forged = b"NK01" + struct.pack("<iiI", 3, 2, 1) + b"bob".ljust(14, b"\0") + b"".ljust(14, b"\0")
        forged += struct.pack("<IQq", 1, MB, 1 << 50)
        os.unlink(record)
        with open(record, "wb") as f:
            f.write(forged)
        os.chown(record, UID0 + self.index["bob"], -1)
        self.op.cmd("CWD /mp3")
        reply = self.op.cmd("SITE UNNUKE rel 3 r")
        self.assertIn("200- No charge record in the release: nothing is refunded.\r\n", reply)
        self.assertTrue(reply.endswith("200 [ UNNUKE END ]\r\n"), reply)
        self.assertEqual(self.credits("bob"), 76 * MB)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "mp3", "rel")))


if __name__ == "__main__":
    unittest.main()
