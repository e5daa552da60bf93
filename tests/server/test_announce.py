"""Announcements of the real binary: START and STOP, the -b line, REHASH, and
bot queries, received by a test bot that decrypts them."""
import signal
import time
import unittest

from bot import Bot
from fixture import Site, free_udp_port


class Announcements(unittest.TestCase):
    def setUp(self):
        self.bot = Bot("bot secret")
        self.src_port = free_udp_port()

    def tearDown(self):
        self.bot.close()

    def site(self, extra=""):
        return Site(extra=f"irc_src_port = {self.src_port};\n" + self.bot.conf() + extra)

    def test_start_and_stop(self):
        with self.site() as s:
            before = int(time.time())
            s.start()
            line = self.bot.line()
            self.assertIsNotNone(line, s.stdout())
            self.assertRegex(line, r"^START\|time=\d+\n$")
            self.assertLessEqual(abs(int(line[11:-1]) - before), 5)
            self.assertEqual(self.bot.server, ("127.0.0.1", self.src_port))
            self.assertEqual(s.stop(), 0)
            self.assertEqual(self.bot.line(), "STOP|msg=Shutting down\n")
            self.assertIsNone(self.bot.line(0.3))

    def test_b_sends_its_line_and_exits(self):
        with self.site() as s:
            r = s.run("-b", "Hello | from the operator")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(self.bot.line(), "Hello | from the operator\n")
            self.assertIsNone(self.bot.line(0.3))
            self.assertNotIn("bot secret", r.stdout + r.stderr)

    def test_rehash_is_announced_and_keeps_one_copy_of_each_bot(self):
        with self.site() as s:
            s.start()
            self.assertRegex(self.bot.line(), r"^START\|")
            s.proc.send_signal(signal.SIGHUP)
            self.assertEqual(self.bot.line(), "REHASH|user=SIGHUP\n")
            self.assertRegex(self.bot.line(10), r"^START\|")  # the listener reopened for the new bot list
            self.assertEqual(s.stop(), 0)
            self.assertEqual(self.bot.line(10), "STOP|msg=Shutting down\n")
            self.assertIsNone(self.bot.line(0.3))  # the rehash did not add the bot twice

    def test_queries(self):
        with self.site("irccmds = on;\n") as s:
            s.start()
            self.assertRegex(self.bot.line(), r"^START\|")
            self.bot.query("IRC_BW irc.example.net #site\n")
            self.assertEqual(self.bot.line(),
                             "CPS|UP=   0.00|DOWN=   0.00|TOTAL=   0.00|IRCSERV=irc.example.net|CHAN=#site\n")
            self.bot.query("IRC_DOWNLOADERS irc.example.net #site joe")
            self.assertEqual(self.bot.line(), "DWNTOP|IRCSERV=irc.example.net|CHAN=#site|USER=joe\n")
            self.assertEqual(self.bot.line(),
                             "DWNBOT|DOWN=   0.00|TOTAL=      0|IRCSERV=irc.example.net|CHAN=#site|USER=joe\n")
            # A query takes a whole datagram of up to 1499 bytes.
            for size in (1400, 1499):
                with self.subTest(size=size):
                    query = "IRC_BW irc.example.net #big"
                    self.bot.query(query + " " * (size - len(query)))
                    self.assertEqual(self.bot.line(), "CPS|UP=   0.00|DOWN=   0.00|TOTAL=   0.00"
                                                      "|IRCSERV=irc.example.net|CHAN=#big\n")
            self.bot.query("IRC_REQUEST irc.example.net #site joe")
            self.bot.query("IRC_BW irc.example.net #site", key="wrong key")
            self.assertIsNone(self.bot.line(0.5))

            stranger = Bot("bot secret")
            try:
                stranger.query("IRC_BW irc.example.net #site", port=self.src_port)
                self.assertIsNone(stranger.line(0.5))
            finally:
                stranger.close()
            self.assertEqual(s.stop(), 0)


if __name__ == "__main__":
    unittest.main()
