"""Abuse a network attacker or a careless client can try: foreign data connections, PORT bounce,
password guessing, rights of SITE DEBUG and what the listener does when descriptors run out."""
import ftplib
import re
import socket
import time
import unittest

from test_transfers import Ftp, TransferBase


def pasv_port(reply):
    n = [int(x) for x in re.search(r"\((\d+,\d+,\d+,\d+,\d+,\d+)\)", reply).group(1).split(",")]
    return n[4] * 256 + n[5]


def connect_from(port, source):
    return socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))


def read_all(s):
    out = b""
    s.settimeout(10)
    while True:
        data = s.recv(65536)
        if not data:
            return out
        out += data


class ForeignData(TransferBase):
    """A passive port takes one connection; with allow_fxp off it takes only the client's."""
    fxp = None

    def conf(self):
        return super().conf() + (f"allow_fxp = {self.fxp};\n" if self.fxp is not None else "")

    def setUp(self):
        super().setUp()
        with open(self.root + "/file.bin", "wb") as out:
            out.write(b"secret download" * 100)

    def steal(self):
        """The attacker at 127.0.0.2 connects first; returns what he got and what the client got."""
        f = self.ftp()
        port = pasv_port(f.sendcmd("PASV"))
        thief = connect_from(port, "127.0.0.2")
        time.sleep(0.3)
        f.putcmd("RETR file.bin")
        own = None
        try:
            own = connect_from(port, "127.0.0.1")
        except OSError:
            pass
        reply = f.getresp()
        stolen = read_all(thief)
        got = read_all(own) if own is not None else None
        thief.close()
        if own is not None:
            own.close()
        return stolen, got, reply, f


class ForeignDataFxpOn(ForeignData):
    def test_foreign_first_gets_the_data_alone_and_is_logged(self):
        stolen, got, reply, f = self.steal()
        self.assertEqual(stolen, b"secret download" * 100)  # FXP stays possible
        self.assertIn(got, (None, b""))  # the port took one connection only
        self.assertTrue(reply.startswith("150"))
        self.assertTrue(f.getresp().startswith("226"))
        self.assertRegex(self.site.read("user.log"),
                         r"Foreign data connection from 127\.0\.0\.2:\d+ \(user alice at 127\.0\.0\.1\)")

    def test_port_to_another_host_is_allowed(self):
        f = self.ftp()
        self.assertTrue(f.sendcmd("PORT 127,0,0,2,200,1").startswith("200"))


class ForeignDataFxpOff(ForeignData):
    fxp = 0

    def test_foreign_connection_is_closed_unused_and_the_client_gets_the_data(self):
        stolen, got, reply, f = self.steal()
        self.assertEqual(stolen, b"")
        self.assertEqual(got, b"secret download" * 100)
        self.assertTrue(reply.startswith("150"))
        self.assertTrue(f.getresp().startswith("226"))
        self.assertRegex(self.site.read("user.log"),
                         r"Foreign data connection from 127\.0\.0\.2:\d+ closed \(user alice at 127\.0\.0\.1\)")

    def test_port_to_another_host_is_refused(self):
        f = self.ftp()
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("PORT 127,0,0,2,200,1")
        self.assertTrue(str(e.exception).startswith("500"))
        self.assertTrue(f.sendcmd("PORT 127,0,0,1,200,1").startswith("200"))


class Sessions(unittest.TestCase):
    def setUp(self):
        from fixture import Site
        self.site = Site(extra="showlastlogin = 0;\nuseident = 0;\n")
        self.site.add_user("alice", "secret", conf=self.site.conf + "loginlimit = 3;\n")
        self.site.add_user("root", "secret", level="UF_ALL", conf=self.site.conf + "loginlimit = 3;\n")
        self.site.start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.site.close()

    def client(self):
        from fixture import Control
        c = Control(self.site.port)
        self.clients.append(c)
        return c

    def test_refusals_wait_without_stalling_others_and_the_third_closes(self):
        import select
        a, b = self.client(), self.client()
        self.assertTrue(a.cmd("USER alice").startswith("331"))
        begun = time.monotonic()
        a.send("PASS wrong1")
        self.assertTrue(b.cmd("NOOP").startswith("200"))  # the loop goes on meanwhile
        self.assertEqual(select.select([a.sock], [], [], 0)[0], [])
        self.assertTrue(a.reply().startswith("530"))
        self.assertGreaterEqual(time.monotonic() - begun, 0.9)
        # Pipelined guesses wait their turn: one reply a second, then the close.
        a.send("USER alice\r\nPASS wrong2\r\nUSER alice\r\nPASS wrong3\r\nUSER alice\r\nPASS secret")
        replies = [a.reply()[:3] for _ in range(4)]
        self.assertEqual(replies, ["331", "530", "331", "530"])
        self.assertTrue(a.closed())
        self.assertRegex(self.site.read("user.log"), r"FAILED LOGIN on alice .*incorrect password")

    def test_right_password_after_a_wrong_one_logs_in(self):
        a = self.client()
        self.assertTrue(a.login("alice", "wrong").startswith("530"))
        self.assertTrue(a.login("alice", "secret").startswith("230"))

    def test_site_debug_needs_every_right_and_shows_no_address(self):
        a, r = self.client(), self.client()
        self.assertTrue(a.login("alice").startswith("230"))
        self.assertTrue(r.login("root").startswith("230"))
        self.assertEqual(a.cmd("SITE DEBUG alice"), "599 Special privilege level too low for DEBUG.\r\n")
        debug = r.cmd("SITE DEBUG alice")
        self.assertIn("220-quota record 0\r\n", debug)
        self.assertNotRegex(debug, r"at [0-9a-f]{8}")


class DescriptorsRunOut(unittest.TestCase):
    def test_listener_rests_says_it_once_and_serves_again(self):
        import resource
        import subprocess
        from fixture import BIN, Control, Site
        site = Site(extra="showlastlogin = 0;\nuseident = 0;\n")
        self.addCleanup(site.close)
        site.out = open(site.path("stdout.txt"), "w+")
        site.err = open(site.path("stderr.txt"), "w+")
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (24, 48))
        site.proc = subprocess.Popen([BIN, "-v"], cwd=site.dir, stdout=site.out, stderr=site.err, preexec_fn=limit)
        site.wait_listening()
        with open(f"/proc/{site.proc.pid}/limits") as f:  # raised to the hard limit at start
            self.assertRegex(f.read(), r"Max open files\s+48\s+48")
        held = []
        self.addCleanup(lambda: [c.close() for c in held])
        for _ in range(60):
            held.append(socket.create_connection(("127.0.0.1", site.port), timeout=5))
        time.sleep(2)
        text = site.stdout()
        self.assertEqual(text.count("not accepting for a second"), 1)
        self.assertLess(text.count("[listen] New connection"), 80)  # no spin: about one try a second
        for c in held:
            c.close()
        held.clear()
        deadline = time.time() + 10
        while True:  # the server notices the closes, then the listener takes connections again
            try:
                c = Control(site.port)
                break
            except (OSError, EOFError):
                self.assertLess(time.time(), deadline)
                time.sleep(0.2)
        self.assertTrue(c.cmd("NOOP").startswith("200"))
        c.close()


class HelperCrash(TransferBase):
    def children(self):
        pid = self.site.proc.pid
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]

    def helpers(self):
        """The listing helper: every child but a check helper, which starts before it (when at all)."""
        if not hasattr(self, "check_helper"):
            first = self.children()
            self.check_helper = min(first) if len(first) > 1 else None
        return [c for c in self.children() if c != self.check_helper]

    def list_until_served(self, f):
        deadline = time.time() + 10
        while True:
            try:
                lines = []
                f.retrlines("LIST", lines.append)
                return lines
            except (ftplib.error_temp, ftplib.error_perm) as e:  # asked of the helper that died
                self.assertRegex(str(e), r"^(451|505) ")
                self.assertLess(time.time(), deadline)
                time.sleep(0.2)

    def test_a_killed_helper_is_replaced_within_a_bound(self):
        import os
        import signal
        open(self.root + "/seen.txt", "w").close()
        f = self.ftp()
        for n in range(7):
            (old,) = self.helpers()
            os.kill(old, signal.SIGKILL)
            if n < 5:
                self.assertTrue(any("seen.txt" in line for line in self.list_until_served(f)))
                self.assertNotEqual(self.helpers(), [old])
            else:
                time.sleep(0.5)
                for _ in range(2):
                    with self.assertRaises((ftplib.error_temp, ftplib.error_perm)):
                        f.retrlines("LIST", lambda line: None)
                break
        text = self.site.stdout()
        self.assertEqual(text.count("a listing helper ended: a new one started"), 5)
        self.assertEqual(text.count("too many restarts this minute, not replaced"), 1)


class DamagedAccountFiles(unittest.TestCase):
    def test_damaged_records_refuse_the_file_and_leave_it_as_it_is(self):
        import struct
        from fixture import Site

        def user(offset, value):  # a second user record, the first one sound
            return ("users.dat", 664, offset, value)
        cases = [
            ("name not ended", user(0, b"N" * 14), "record 1 is damaged (name)"),
            ("pattern not ended", user(108, b"p" * 30), "record 1 is damaged (IP pattern)"),
            ("unknown rights", user(76, struct.pack("<I", 0x40000)), "record 1 is damaged (rights)"),
            ("negative time", user(64, struct.pack("<i", -5)), "record 1 is damaged (time)"),
            ("ratio below -1", ("quota.dat", 408, 40, struct.pack("<i", -2)), "record 1 is damaged (ratio)"),
        ]
        for name, (fname, size, offset, value), message in cases:
            with self.subTest(name), Site() as site:
                site.add_user("alice")
                site.add_user("bob")
                path = site.path(fname)
                with open(path, "r+b") as f:
                    f.seek(size + offset)
                    f.write(value)
                with open(path, "rb") as f:
                    before = f.read()
                r = site.run("-v", timeout=20)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(f"{fname}: {message}; refused, file left as it is", r.stdout)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before)


class GroupPath(unittest.TestCase):
    def test_a_grouppath_that_guards_nothing_is_warned_of(self):
        import os
        from fixture import Site
        for name, value, warned in (("virtual path", "/groups", True), ("real path", "{root}/groups", False)):
            with self.subTest(name), Site() as site:
                os.makedirs(site.root + "/groups")
                grouppath = value.format(root=site.root)
                site.write_conf(site.conf + f'usechroot = "{site.root}";\nusesoftchroot = 1;\nusesetuid = 0;\n'
                                f'grouppath = "{grouppath}";\n')
                site.start()
                site.stop()
                self.assertEqual("grouppath \"%s\" is no directory under the root" % grouppath in site.stdout(), warned)


if __name__ == "__main__":
    unittest.main()
