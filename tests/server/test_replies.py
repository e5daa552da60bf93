"""One reply per command, and each command run only as it was sent: refused paths, empty
arguments, line ends, over-long paths and the arguments of PORT and REST."""
import os
import socket
import unittest

from fixture import Control, Site

NOOP = "200 NOOP command successful.\r\n"


class ReplySite(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.root = self.site.root
        self.site.write_conf(self.site.conf + f'usechroot = "{self.root}";\nusesoftchroot = 1;\nusesetuid = 0;\n'
                             "useident = 0;\nshowlastlogin = 0;\nloginlimit = 3;\nuploadlimit = 3;\n")
        os.makedirs(os.path.join(self.root, "incoming"))
        self.site.add_user("alice")
        self.site.start()
        self.c = Control(self.site.port)
        self.c.login("alice")

    def tearDown(self):
        self.c.close()
        self.site.close()

    def in_step(self, raw):
        """Sends raw bytes followed by NOOP; the replies up to NOOP's, checked to be the last."""
        self.c.sock.sendall(raw + b"NOOP\r\n")
        replies = []
        while True:
            r = self.c.reply()
            replies.append(r)
            if r == NOOP:
                break
        self.assertFalse(self.c.closed(timeout=0.3), "nothing may follow the reply of NOOP")
        self.assertEqual(self.c.buf, b"")
        return replies[:-1]

    def test_refused_stat_path_gets_one_reply(self):
        replies = self.in_step(b"STAT ../x\r\n")
        self.assertEqual(len(replies), 1, replies)
        self.assertTrue(replies[0].startswith("581 "), replies)

    def test_auth_without_argument_gets_the_syntax_reply(self):
        self.assertEqual(self.in_step(b"AUTH\r\n"),
                         ["214 Syntax: AUTH <sp> TLS | TLS-C | SSL (secure the control connection)\r\n"])
        self.assertEqual(self.in_step(b"IDEN\r\n"), [])  # bouncers send it without waiting

    def test_only_lf_ends_a_line(self):
        refused = "500 Command line with a CR or NUL inside refused.\r\n"
        cases = [
            (b"STOR /incoming/cr\rname\r\n", [refused]),
            (b"MKD /incoming/a\rMKD /incoming/b\n", [refused]),
            (b"MKD /incoming/nul\0tail\r\n", [refused]),
            (b"PWD\n", ['257 "/" is current directory.\r\n']),
        ]
        for raw, want in cases:
            with self.subTest(raw=raw):
                self.assertEqual(self.in_step(raw), want)
        self.assertEqual(os.listdir(os.path.join(self.root, "incoming")), [])

    def test_cwd_result_longer_than_a_path_is_refused(self):
        deep = "/".join(["d" * 100] * 9)  # 908 characters below the root
        os.makedirs(os.path.join(self.root, deep))
        for _ in range(9):  # a command line holds at most 256 characters
            self.assertTrue(self.c.cmd("CWD " + "d" * 100).startswith("250"))
        pwd = self.c.cmd("PWD")
        self.assertEqual(self.in_step(b"CWD " + b"../" * 80 + b"\r\n"), ["550 Path too long.\r\n"])
        self.assertEqual(self.c.cmd("PWD"), pwd)
        self.assertEqual(self.c.cmd("CWD " + "../" * 9), "250 CWD command successful.\r\n")
        self.assertEqual(self.c.cmd("PWD"), '257 "/" is current directory.\r\n')

    def test_port_takes_six_numbers_from_0_to_255(self):
        bad = "501 Syntax error in PORT: six numbers from 0 to 255 expected.\r\n"
        cases = [
            ("127,0,0,1,4,1", "200 PORT command successful.\r\n"),
            ("999,0,0,1,4,1", bad),
            ("127,0,0,1,-1,1", bad),
            ("127,0,0,256,4,1", bad),
            ("127,0,0,1,4,1,7", bad),
            ("127,0,0,1,4,1x", bad),
            ("127,0,0,1,4", bad),
            ("127,0,0,1,,4,1", bad),
            ("0127,0,0,1,4,1", bad),
            ("", bad),
        ]
        for arg, want in cases:
            with self.subTest(arg=arg):
                self.assertEqual(self.in_step(f"PORT {arg}\r\n".encode()), [want])

    def test_rest_takes_a_signed_64_bit_offset(self):
        bad = "501 Syntax error in REST: a decimal offset of 0 to 9223372036854775807 expected.\r\n"
        cases = [
            ("0", 0), ("1099511627776", 1099511627776), ("9223372036854775807", 9223372036854775807),
            ("-1", None), ("99999999999999999999999", None), ("18446744073709551615", None),
            ("9223372036854775808", None), ("12abc", None), ("", None),
        ]
        for arg, value in cases:
            with self.subTest(arg=arg):
                want = bad if value is None else \
                    f"350 Restarting at {value}. Send STORE or RETRIEVE to initiate transfer.\r\n"
                self.assertEqual(self.in_step(f"REST {arg}\r\n".encode()), [want])

    def stor_at(self, offset, name, data):
        """REST offset, then STOR of data over a passive connection; the replies."""
        self.assertTrue(self.c.cmd(f"REST {offset}").startswith("350"))
        reply = self.c.cmd("PASV")
        nums = reply[reply.index("(") + 1:reply.index(")")].split(",")
        with socket.create_connection(("127.0.0.1", int(nums[4]) * 256 + int(nums[5])), timeout=10) as d:
            first = self.c.cmd("STOR " + name)
            if not first.startswith("150"):
                return [first]
            d.sendall(data)
        return [first, self.c.reply()]

    def test_stor_past_the_end_is_refused_and_makes_nothing(self):
        path = os.path.join(self.root, "incoming", "ten")
        with open(path, "wb") as f:
            f.write(b"0123456789")
        for offset, name in ((1099511627776, "incoming/new"), (11, "incoming/ten")):
            with self.subTest(offset=offset):
                replies = self.stor_at(offset, name, b"x")
                self.assertEqual(len(replies), 1, replies)
                self.assertTrue(replies[0].startswith("554 Restart position"), replies)
        self.assertFalse(os.path.exists(os.path.join(self.root, "incoming", "new")))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"0123456789")
        # At the end it resumes.
        replies = self.stor_at(10, "incoming/ten", b"AB")
        self.assertTrue(replies[-1].startswith("226"), replies)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"0123456789AB")


if __name__ == "__main__":
    unittest.main()
