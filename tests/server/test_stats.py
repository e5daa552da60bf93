"""The statistics of the real binary: NEWDAY at midnight with the day's totals, the
period reset after it, log rotation under a real chroot, the top lists and SITE USER."""
import os
import struct
import time
import unittest

from bot import Bot
from fixture import Control, Site, free_udp_port

QUOTA_RECORD = 408
# Offsets of the day counters in a stored quota record.
FILES_UP_DAY, BYTES_UP_DAY, SECONDS_UP_DAY = 96, 104, 112
FILES_DOWN_DAY, BYTES_DOWN_DAY, SECONDS_DOWN_DAY = 132, 136, 144
BYTES_UP = 16


def set_quota(site, index, fields):
    """Writes (offset, struct format, value) fields into the quota record of user index."""
    with open(site.path("quota.dat"), "r+b") as f:
        f.seek(index * QUOTA_RECORD)
        rec = bytearray(f.read(QUOTA_RECORD))
        for off, fmt, value in fields:
            struct.pack_into("<" + fmt, rec, off, value)
        f.seek(index * QUOTA_RECORD)
        f.write(rec)


def day_counters(site, index):
    with open(site.path("quota.dat"), "rb") as f:
        f.seek(index * QUOTA_RECORD)
        rec = f.read(QUOTA_RECORD)
    return struct.unpack_from("<I", rec, FILES_UP_DAY)[0], struct.unpack_from("<Q", rec, BYTES_UP_DAY)[0]


MIDNIGHT = int(time.mktime((2026, 3, 15, 0, 0, 0, 0, 0, -1)))  # a Sunday


def wait_for(check, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return False


class Newday(unittest.TestCase):
    def test_midnight_announces_the_day_then_resets_it(self):
        bot = Bot("bot secret")
        try:
            site = Site(extra=f"irc_src_port = {free_udp_port()};\nlogrotate = on;\n" + bot.conf())
            with site as s:
                s.add_user("amy")
                s.add_user("bob")
                set_quota(s, 0, [(FILES_UP_DAY, "I", 3), (BYTES_UP_DAY, "Q", 3 << 29), (SECONDS_UP_DAY, "I", 30),
                                 (BYTES_UP, "Q", 3 << 29)])
                set_quota(s, 1, [(FILES_DOWN_DAY, "I", 2), (BYTES_DOWN_DAY, "Q", 1 << 30),
                                 (SECONDS_DOWN_DAY, "I", 9)])
                # The clock starts three seconds before midnight; housekeeping runs every second.
                s.start(env={"DAVADEZU_TEST_TIME": str(MIDNIGHT - 3), "DAVADEZU_TEST_MINUTE": "1"})
                self.assertRegex(bot.line(), r"^START\|")
                # The day totals count from the quota records' day counters, not from the start.
                self.assertEqual(bot.line(10), "NEWDAY|GBUP=1.50|FUP=3|SUP=30|GBDN=1.00|FDN=2|SDN=9\n")
                self.assertTrue(wait_for(lambda: day_counters(s, 0) == (0, 0)), "the next pass resets the day")
                self.assertEqual(s.stop(), 0)
                self.assertEqual(bot.line(), "STOP|msg=Shutting down\n", "one NEWDAY")
                self.assertIn("[global] new day stats...", s.stdout())
                self.assertTrue(os.path.exists(s.path("user.log-20260315")))
        finally:
            bot.close()

    def test_rotation_under_a_real_chroot_stays_outside_the_tree(self):
        with Site(extra="logrotate = on;\n") as s:
            s.write_conf(s.conf + f'usechroot = "{s.root}";\nusesoftchroot = 0;\n')
            os.makedirs(os.path.join(s.root, "pub"))
            s.start(env={"DAVADEZU_TEST_TIME": str(MIDNIGHT - 2), "DAVADEZU_TEST_MINUTE": "1"})
            self.assertTrue(wait_for(lambda: os.path.exists(s.path("user.log-20260315"))), s.stdout())
            self.assertEqual(s.stop(), 0)
            self.assertIn("Rotating log file...", s.read("user.log-20260315"))
            self.assertIn("Server shutdown", s.read("user.log"), "the reopened log is the one outside")
            logs = [n for n in os.listdir(s.root) if n.split("-")[0] in ("user.log", "xfer.log", "admin.log")]
            self.assertEqual(logs, [], "no log made inside the served tree")


class Screens(unittest.TestCase):
    def test_top_lists_and_site_user(self):
        with Site(extra="loginlimit = 3;\n") as s:
            s.add_user("amy")
            s.add_user("boss", level="UF_ADDUSER")
            set_quota(s, 0, [(BYTES_UP_DAY, "Q", 1 << 30), (SECONDS_UP_DAY, "I", 1000)])
            s.start()
            c = Control(s.port)
            self.assertTrue(c.login("amy").startswith("230"), s.stdout())
            top = c.cmd("SITE TOPUP day")
            self.assertIn("200- [ TOP UPLOADER DAY ]\r\n", top)
            self.assertIn("| 01 | amy      | -        |    1.00 |  1049 |", top)
            self.assertTrue(top.endswith("200-\r\n200 TOP UP command successful.\r\n"), top)
            self.assertIn("|01| amy        1.00 |", c.cmd("SITE TOPUP"))
            self.assertIn("200- [ TOP DOWNLOADER ALLTIME ]", c.cmd("SITE TOPDN A"))
            c.cmd("SITE COLOUR 1")
            self.assertIn("\x1b[1;37;44m", c.cmd("SITE TOPUP W"))

            self.assertTrue(c.cmd("SITE USER amy").startswith("200- [WHOIS]\r\n"))
            denied = "599 Special priviledge level too low for USER.\r\n"  # the colour text
            self.assertEqual(c.cmd("SITE USER boss"), denied)
            self.assertEqual(c.cmd("SITE USER ghost"), denied)
            admin = Control(s.port)
            self.assertTrue(admin.login("boss").startswith("230"))
            self.assertEqual(admin.cmd("SITE USER ghost"), "500 No such user as ghost\r\n")
            whois = admin.cmd("SITE USER amy")
            self.assertIn("|   Username: amy ", whois)
            self.assertTrue(whois.endswith("200 WHOIS command successful\r\n"))
            self.assertTrue(admin.cmd("SITE USER").endswith("200 [ USERS END ]\r\n"))
            c.close()
            admin.close()
            self.assertEqual(s.stop(), 0)


if __name__ == "__main__":
    unittest.main()
