"""Transfers of the real binary: PASV, EPSV and PORT data connections, RETR, STOR, APPE and REST,
the 150, 226 and 426 replies, the port walk, credits charged and earned, the transfer log,
limits, RNFR and RNTO, and rate caps."""
import ftplib
import os
import re
import socket
import struct
import threading
import time
import unittest

from fixture import free_port, pattern_bytes, Site

KB = 1024
MB = 1024 * 1024


class Ftp(ftplib.FTP):
    """ftplib with the data mode chosen per call: "pasv", "epsv" or "port"."""
    mode = "pasv"

    def makepasv(self):
        if self.mode == "epsv":
            resp = self.sendcmd("EPSV")
            port = int(re.search(r"\(\|\|\|(\d+)\|\)", resp).group(1))
            return self.sock.getpeername()[0], port
        return super().makepasv()

    def ntransfercmd(self, cmd, rest=None):
        self.passiveserver = self.mode != "port"
        return super().ntransfercmd(cmd, rest)


class TransferBase(unittest.TestCase):
    extra = ""
    ratio = 3        # the section's ratio ("/" section)
    user_ratio = 3
    credits = 100 * MB

    def setUp(self):
        self.site = Site()
        self.root = self.site.root
        self.site.write_conf(self.site.conf + self.conf())
        self.add_user("alice")
        self.set_quota(0, credits=self.credits, ratio=self.user_ratio)
        self.site.start()
        self.clients = []

    def conf(self):
        return (f'usechroot = "{self.root}";\nusesoftchroot = 1;\nusesetuid = 0;\n'
                "loginlimit = 5;\nuploadlimit = 3;\ndownloadlimit = 3;\nuseident = 0;\nshowlastlogin = 0;\n"
                f'section {{ path = "/"; filecheck = on; ratio = {self.ratio}; }};\n'
                'filecheck { ext = "*"; prog = "NOCHECK"; };\n'
                'filecheck { ext = "*.nfo"; prog = "FREE"; };\n' + self.extra)

    def tearDown(self):
        for c in self.clients:
            try:
                c.close()
            except OSError:
                pass
        self.site.close()

    def add_user(self, name, password="secret"):
        self.site.add_user(name, password)

    def set_quota(self, index, credits=None, ratio=None, daily=None):
        path = self.site.path("quota.dat")
        with open(path, "r+b") as f:
            base = index * 408
            if daily is not None:
                f.seek(base + 16)
                f.write(struct.pack("<I", daily))
            if ratio is not None:
                f.seek(base + 40)
                f.write(struct.pack("<i", ratio))
            if credits is not None:
                f.seek(base + 328)
                f.write(struct.pack("<q", credits))

    def quota(self, index=0):
        with open(self.site.path("quota.dat"), "rb") as f:
            data = f.read()[index * 408:(index + 1) * 408]
        return {"credits": struct.unpack_from("<q", data, 328)[0],
                "ratio": struct.unpack_from("<i", data, 40)[0],
                "daily": struct.unpack_from("<I", data, 16)[0],
                "bytes_down": struct.unpack_from("<Q", data, 24)[0],
                "bytes_up": struct.unpack_from("<Q", data, 32)[0]}

    def ftp(self, user="alice", mode="pasv"):
        f = Ftp()
        f.mode = mode
        f.connect("127.0.0.1", self.site.port, timeout=20)
        f.login(user, "secret")
        f.voidcmd("TYPE I")
        self.clients.append(f)
        return f

    def put(self, f, name, data, cmd="STOR", rest=None):
        import io
        return f.storbinary(f"{cmd} {name}", io.BytesIO(data), blocksize=256 * KB, rest=rest)

    def get(self, f, name, rest=None):
        out = []
        resp = f.retrbinary(f"RETR {name}", out.append, blocksize=256 * KB, rest=rest)
        return b"".join(out), resp

    def logout_all(self):
        for c in self.clients:
            try:
                c.quit()
            except (OSError, EOFError, ftplib.Error):
                pass
        self.clients = []
        # a fresh session is served only after the earlier ones were ended
        probe = self.ftp()
        probe.quit()
        self.clients = []

    def xfer_log(self):
        return self.site.read("xfer.log")


class RoundTrips(TransferBase):
    def test_sizes_and_modes_are_byte_identical(self):
        sizes = [0, 1, 1023, 1024, 1025, MB]
        for mode in ("pasv", "epsv", "port"):
            f = self.ftp(mode=mode)
            for n in sizes:
                with self.subTest(mode=mode, size=n):
                    data = pattern_bytes(n, n % 251)
                    name = f"f-{mode}-{n}.bin"
                    resp = self.put(f, name, data)
                    self.assertTrue(resp.startswith("226"), resp)
                    with open(os.path.join(self.root, name), "rb") as disk:
                        self.assertEqual(disk.read(), data)
                    got, resp = self.get(f, name)
                    self.assertEqual(len(got), n)
                    self.assertTrue(got == data)
                    self.assertTrue(resp.startswith("226"), resp)

    def test_big_file_both_ways(self):
        data = pattern_bytes(100 * MB, 3)
        f = self.ftp(mode="pasv")
        self.put(f, "big.bin", data)
        self.assertEqual(os.path.getsize(os.path.join(self.root, "big.bin")), len(data))
        got, _ = self.get(f, "big.bin")
        self.assertTrue(got == data)

    def test_rest_and_appe(self):
        data = pattern_bytes(5000)
        f = self.ftp()
        self.put(f, "r.bin", data)
        got, _ = self.get(f, "r.bin", rest=1000)
        self.assertTrue(got == data[1000:])
        # STOR with REST keeps the first bytes and writes from the offset.
        self.put(f, "r.bin", b"X" * 500, rest=1000)
        with open(os.path.join(self.root, "r.bin"), "rb") as disk:
            self.assertEqual(disk.read(), data[:1000] + b"X" * 500 + data[1500:])
        self.put(f, "r.bin", b"tail", cmd="APPE")
        with open(os.path.join(self.root, "r.bin"), "rb") as disk:
            self.assertTrue(disk.read().endswith(b"tail"))
        # STOR without REST replaces the file.
        self.put(f, "r.bin", b"new")
        with open(os.path.join(self.root, "r.bin"), "rb") as disk:
            self.assertEqual(disk.read(), b"new")

    def test_replies_of_a_transfer(self):
        f = self.ftp()
        self.put(f, "a.bin", pattern_bytes(1234))
        host, port = f.makepasv()
        with socket.create_connection((host, port)) as s:
            self.assertEqual(f.sendcmd("RETR a.bin"),
                             "150 Opening BINARY mode data connection for a.bin (1234 bytes).")
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        self.assertEqual(f.getresp(), "226 Transfer complete.")
        self.assertEqual(len(got), 1234)
        # A second transfer without a new PASV or PORT.
        with self.assertRaises(ftplib.error_temp) as e:
            f.sendcmd("RETR a.bin")
        self.assertEqual(str(e.exception), "425 Can't build data connection: Issue PASV or PORT first")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("PORT 127,0,0,1,0,21")  # privileged port
        with self.assertRaises(ftplib.error_perm):
            f.sendcmd("PORT 1,2,3")

    def test_transfer_command_before_and_after_the_client_connects(self):
        f = self.ftp()
        self.put(f, "b.bin", pattern_bytes(3000))
        # command first, connection afterwards
        host, port = f.makepasv()
        f.putcmd("RETR b.bin")
        time.sleep(0.3)
        s = socket.create_connection((host, port))
        self.assertTrue(f.getresp().startswith("150"))
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        s.close()
        self.assertEqual(f.getresp(), "226 Transfer complete.")
        self.assertEqual(len(got), 3000)

    def test_lost_data_connection_and_the_session_goes_on(self):
        f = self.ftp()
        self.put(f, "lost.bin", pattern_bytes(20 * MB))
        host, port = f.makepasv()
        s = socket.create_connection((host, port))
        self.assertTrue(f.sendcmd("RETR lost.bin").startswith("150"))
        s.recv(1000)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # reset
        try:
            resp = f.getresp()
        except ftplib.error_temp as e:
            resp = str(e)
        self.assertEqual(resp, "426 Connection closed; transfer aborted.")
        self.assertTrue(f.sendcmd("NOOP").startswith("200"))
        got, _ = self.get(f, "lost.bin")
        self.assertEqual(len(got), 20 * MB)

    def test_two_sessions_at_once(self):
        a, b = self.ftp(), self.ftp(mode="port")
        da, db = pattern_bytes(3 * MB, 1), pattern_bytes(2 * MB, 2)
        errors = []

        def run(f, name, data):
            try:
                self.put(f, name, data)
                got, _ = self.get(f, name)
                if got != data:
                    errors.append(name)
            except Exception as e:  # reported below
                errors.append(repr(e))
        threads = [threading.Thread(target=run, args=(a, "ta.bin", da)),
                   threading.Thread(target=run, args=(b, "tb.bin", db))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])

    def test_listings_over_the_data_connection(self):
        f = self.ftp()
        os.makedirs(os.path.join(self.root, "sub"))
        for name in ("one.rar", "two.rar", "sub/three.rar"):
            with open(os.path.join(self.root, name), "wb") as disk:
                disk.write(b"x" * 10)
        for mode in ("pasv", "port"):
            f.mode = mode
            lines = []
            self.assertTrue(f.retrlines("LIST", lines.append).startswith("226"))
            self.assertTrue(any(line.endswith(" one.rar") for line in lines), lines)
            names = f.nlst("sub")
            self.assertEqual(names, ["sub/three.rar"])
            self.assertEqual(sorted(f.nlst()), ["one.rar", "sub", "two.rar"])

    def test_rename(self):
        f = self.ftp()
        self.put(f, "old.bin", b"x")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("RNTO nothing")
        self.assertEqual(str(e.exception), "550 Received RNTO without a previous RNFR!")
        self.assertEqual(f.sendcmd("RNFR old.bin"), "350 File exists, ready for destination name")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("RNFR old.bin")
        self.assertEqual(str(e.exception), "550 RNFR must be followed with RNTO, received two RNFR's!")
        self.assertTrue(f.sendcmd("RNTO new.bin").startswith("250"))
        self.assertTrue(os.path.exists(os.path.join(self.root, "new.bin")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "old.bin")))
        with self.assertRaises(ftplib.error_perm):
            f.sendcmd("RNFR missing.bin")
        # PASV between RNFR and RNTO drops the held path.
        f.sendcmd("RNFR new.bin")
        f.makepasv()
        with self.assertRaises(ftplib.error_perm):
            f.sendcmd("RNTO newer.bin")

    def test_upload_that_never_connects_leaves_the_file(self):
        with open(os.path.join(self.root, "keep.bin"), "wb") as disk:
            disk.write(b"precious")
        f = self.ftp()
        dead = free_port()
        f.sendcmd("PORT 127,0,0,1,%d,%d" % (dead >> 8, dead & 255))
        # The connect fails before or after the file opened: 500 at once, or 150 and then 426.
        try:
            resp = f.sendcmd("STOR keep.bin")
            self.assertTrue(resp.startswith("150"), resp)
            with self.assertRaises(ftplib.error_temp) as e:
                f.getresp()
            self.assertEqual(str(e.exception), "426 Connection closed; transfer aborted.")
        except ftplib.error_perm as e:
            self.assertEqual(str(e), "500 DATA Connect: 111:Connection refused")
        with open(os.path.join(self.root, "keep.bin"), "rb") as disk:
            self.assertEqual(disk.read(), b"precious")
        self.assertTrue(f.sendcmd("NOOP").startswith("200"))


class Credits(TransferBase):
    credits = 10 * MB

    def test_upload_earns_and_download_spends(self):
        f = self.ftp()
        self.put(f, "up.bin", pattern_bytes(MB))
        got, _ = self.get(f, "up.bin")
        self.assertEqual(len(got), MB)
        self.put(f, "info.nfo", pattern_bytes(1000))  # free: earns nothing
        self.get(f, "info.nfo")                 # and costs nothing
        self.logout_all()
        q = self.quota()
        self.assertEqual(q["credits"], 10 * MB + 3 * MB - MB)
        log = self.xfer_log()
        self.assertRegex(log, r"(?m)RETR alice \S+ \(none\) 1048576 [\d.]+ /?up\.bin$")
        self.assertRegex(log, r"(?m)STOR alice \S+ \(none\) 1048576 [\d.]+ /?up\.bin$")
        self.assertIn("TEST alice GOOD up.bin", log)

    def test_refused_without_credits_and_the_limits(self):
        open(os.path.join(self.root, "huge.bin"), "wb").truncate(11 * MB)
        f = self.ftp()
        with self.assertRaises(ftplib.error_perm) as e:
            self.get(f, "huge.bin")
        self.assertEqual(str(e.exception), "550 You do not have enough quota for file huge.bin size 11534336 bytes")
        self.assertTrue(f.sendcmd("NOOP").startswith("200"))
        with self.assertRaises(ftplib.error_perm):
            self.get(f, "missing.bin")
        f.makepasv()
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("RETR /")
        self.assertEqual(str(e.exception), "550 That is a directory: No such file OR directory.")
        self.logout_all()
        self.assertEqual(self.quota()["credits"], 10 * MB)


class Abort(TransferBase):
    def test_abor_cuts_a_running_transfer_with_426_then_226(self):
        with open(os.path.join(self.root, "big.bin"), "wb") as disk:
            disk.write(pattern_bytes(32 * MB, 5))
        f = self.ftp()
        conn = f.transfercmd("RETR big.bin")
        self.assertTrue(conn.recv(65536))
        f.putcmd("ABOR")
        self.assertEqual(f.getmultiline(), "426 Connection closed; transfer aborted.")
        self.assertEqual(f.getmultiline(), "226 ABOR command successful.")
        conn.close()
        # An upload cut by ABOR is accounted, but not tested as if complete.
        conn = f.transfercmd("STOR part.bin")
        conn.sendall(b"x" * 100000)
        path = os.path.join(self.root, "part.bin")
        deadline = time.time() + 10
        while (not os.path.exists(path) or os.path.getsize(path) < 100000) and time.time() < deadline:
            time.sleep(0.02)
        f.putcmd("ABOR")
        self.assertEqual(f.getmultiline(), "426 Connection closed; transfer aborted.")
        self.assertEqual(f.getmultiline(), "226 ABOR command successful.")
        conn.close()
        self.assertEqual(f.sendcmd("ABOR"), "225 ABOR command successful. Ofcourse there was nothing to abort.")
        self.put(f, "whole.bin", pattern_bytes(1000))
        self.logout_all()
        q = self.quota()
        self.assertEqual(q["bytes_up"], 100000 + 1000)
        self.assertEqual(q["credits"], 100 * MB - q["bytes_down"] + 3 * 1000)  # only the whole upload earns
        self.assertGreater(q["bytes_down"], 0)
        log = self.xfer_log()
        self.assertRegex(log, r"(?m)RETR alice \S+ \(none\) [1-9]\d* [\d.]+ /?big\.bin$")
        self.assertRegex(log, r"(?m)STOR alice \S+ \(none\) 100000 [\d.]+ /?part\.bin$")
        self.assertIn("TEST alice GOOD whole.bin", log)
        self.assertEqual([line for line in log.splitlines() if line.startswith("TEST") and "part.bin" in line], [])


class Leech(TransferBase):
    user_ratio = -1
    ratio = 0
    credits = 0

    def test_leech_downloads_free_and_uploads_earn_nothing(self):
        with open(os.path.join(self.root, "l.bin"), "wb") as disk:
            disk.write(pattern_bytes(2 * MB))
        f = self.ftp()
        got, _ = self.get(f, "l.bin")
        self.assertEqual(len(got), 2 * MB)
        self.put(f, "u.bin", pattern_bytes(MB))
        self.logout_all()
        self.assertEqual(self.quota()["credits"], 0)


class Limits(TransferBase):
    extra = "downloadlimit = 1;\n"

    def add_user(self, name, password="secret"):
        self.site.add_user(name, password, conf=self.site.conf.replace("downloadlimit = 3;", "downloadlimit = 1;"))

    def test_second_download_is_refused_then_allowed_again(self):
        with open(os.path.join(self.root, "d.bin"), "wb") as disk:
            disk.write(pattern_bytes(30 * MB))
        f = self.ftp()
        host, port = f.makepasv()
        s = socket.create_connection((host, port))
        self.assertTrue(f.sendcmd("RETR d.bin").startswith("150"))
        g = self.ftp()
        with self.assertRaises(ftplib.error_temp) as e:
            self.get(g, "d.bin")
        self.assertEqual(str(e.exception), "425 Can't build data connection: download limit reached")
        while s.recv(1 << 20):
            pass
        s.close()
        self.assertTrue(f.getresp().startswith("226"))
        got, _ = self.get(g, "d.bin")
        self.assertEqual(len(got), 30 * MB)

    def test_a_session_dropped_mid_download_gives_its_count_back(self):
        with open(os.path.join(self.root, "d.bin"), "wb") as disk:
            disk.write(pattern_bytes(30 * MB))
        f = self.ftp()
        host, port = f.makepasv()
        s = socket.create_connection((host, port))
        self.assertTrue(f.sendcmd("RETR d.bin").startswith("150"))
        s.recv(1000)
        f.sock.close()  # the control connection goes away mid-transfer
        s.close()
        self.clients = []
        time.sleep(0.3)
        g = self.ftp()
        got, _ = self.get(g, "d.bin")
        self.assertEqual(len(got), 30 * MB)


class DeleteBad(TransferBase):
    extra = 'section { path = "/bad*"; filecheck = on; deletebad = on; };\n'

    def lost_upload(self, f, name):
        host, port = f.makepasv()
        s = socket.create_connection((host, port))
        self.assertTrue(f.sendcmd(f"STOR {name}").startswith("150"))
        s.sendall(pattern_bytes(100 * KB))
        time.sleep(0.3)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # reset: the connection is lost, not closed
        with self.assertRaises(ftplib.error_temp) as e:
            f.getresp()
        self.assertEqual(str(e.exception), "426 Connection closed; transfer aborted.")

    def test_lost_upload_is_deleted_only_in_a_deletebad_section(self):
        os.makedirs(os.path.join(self.root, "bad"))
        f = self.ftp()
        self.lost_upload(f, "bad/part.bin")
        self.assertFalse(os.path.exists(os.path.join(self.root, "bad", "part.bin")))
        self.lost_upload(f, "kept.bin")
        self.assertGreater(os.path.getsize(os.path.join(self.root, "kept.bin")), 0)
        self.logout_all()
        log = self.xfer_log()
        self.assertRegex(log, r"TEST alice \(partial\) debug_deletebad \S+/bad/part\.bin")
        self.assertRegex(log, r"(?m)STOR alice \S+ \(none\) \d+ [\d.]+ /?kept\.bin$")
        self.assertNotIn("TEST alice GOOD", log)  # no upload test after a loss
        self.assertEqual(self.quota()["credits"], self.credits)


class SecureData(TransferBase):
    extra = "allow_only_secure_data = 1;\n"

    def test_plain_data_only_from_127_0_0_1(self):
        f = self.ftp()
        self.assertTrue(f.sendcmd("PASV").startswith("227"))
        g = Ftp()
        g.connect("127.0.0.1", self.site.port, timeout=20, source_address=("127.0.0.2", 0))
        self.clients.append(g)
        g.login("alice", "secret")
        for cmd, reply in (("PASV", "425 Can't build data connection: only SECURE data channels permitted"),
                           ("EPSV", "425 Can't build data connection: only SECURE data channels permitted"),
                           ("PORT 127,0,0,2,200,1", "500 'only SECURE data channels permitted': command not understood.")):
            with self.assertRaises(ftplib.Error) as e:
                g.sendcmd(cmd)
            self.assertEqual(str(e.exception), reply)


class PortWalk(TransferBase):
    def conf(self):
        self.base = self.free_range()
        return super().conf() + f"data_pasv_start = {self.base};\ndata_pasv_end = {self.base + 2};\n"

    @staticmethod
    def free_range():
        for _ in range(50):
            base = free_port()
            if base + 2 > 65000:
                continue
            socks = []
            try:
                for p in range(base, base + 3):
                    s = socket.socket()
                    s.bind(("127.0.0.1", p))
                    socks.append(s)
                return base
            except OSError:
                continue
            finally:
                for s in socks:
                    s.close()
        raise RuntimeError("no free port range")

    def test_walk_round_the_range_and_skip_a_busy_port(self):
        f = self.ftp()
        ports = [f.makepasv()[1] for _ in range(4)]
        self.assertEqual(ports, [self.base, self.base + 1, self.base + 2, self.base])
        busy = socket.socket()
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy.bind(("127.0.0.1", self.base + 1))
        busy.listen(1)
        try:
            self.assertEqual(f.makepasv()[1], self.base + 2)
        finally:
            busy.close()
        resp = f.sendcmd("PASV")
        self.assertRegex(resp, r"^227 Entering Passive Mode \(127,0,0,1,\d+,\d+\)$")
        self.assertRegex(f.sendcmd("EPSV"), r"^229 Entering Extended Passive Mode \(\|\|\|\d+\|\)$")


class Caps(TransferBase):
    extra = "capping = 1;\ncap_download = 200;\n"

    def test_download_cap_is_honoured(self):
        with open(os.path.join(self.root, "c.bin"), "wb") as disk:
            disk.write(pattern_bytes(600 * KB))
        f = self.ftp()
        t0 = time.time()
        got, _ = self.get(f, "c.bin")
        elapsed = time.time() - t0
        self.assertEqual(len(got), 600 * KB)
        rate = 600 / elapsed
        self.assertGreater(rate, 200 * 0.8)
        self.assertLess(rate, 200 * 1.2)
        self.assertIn("[main] New total capping group is: ", self.site.stdout())


class NestedCaps(TransferBase):
    """A user's rate group and the total group together: the tighter cap holds.
    700 KB at 100 KB/s: the whole-second budgets leave at most one second's
    slack, well within 20%."""
    user_cap = total_cap = 0

    @property
    def extra(self):
        return f"capping = 1;\ncap_user_download = {self.user_cap};\ncap_total_download = {self.total_cap};\n"

    def check_tighter_cap_holds(self):
        with open(os.path.join(self.root, "n.bin"), "wb") as disk:
            disk.write(pattern_bytes(700 * KB))
        f = self.ftp()
        t0 = time.time()
        got, _ = self.get(f, "n.bin")
        elapsed = time.time() - t0
        self.assertEqual(got, pattern_bytes(700 * KB))
        tight = min(self.user_cap, self.total_cap)
        rate = 700 / elapsed
        self.assertGreater(rate, tight * 0.8)
        self.assertLess(rate, tight * 1.2)


class NestedCapsUserTighter(NestedCaps):
    user_cap, total_cap = 100, 400

    def test_user_cap_holds_under_the_total_cap(self):
        self.check_tighter_cap_holds()


class NestedCapsTotalTighter(NestedCaps):
    user_cap, total_cap = 400, 100

    def test_total_cap_holds_over_the_user_cap(self):
        self.check_tighter_cap_holds()


if __name__ == "__main__":
    unittest.main()
