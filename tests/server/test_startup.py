"""Start-up, command line, daemon mode, stop and log rotation of the real binary."""
import os
import signal
import socket
import time
import unittest

from fixture import Site

USAGE = (
    "Usage:\r\n"
    "\t -h        - Display this text \r\n"
    "\t -a        - Adduser \r\n"
    "\t -d        - Deleteuser \r\n"
    "\t -e        - Edituser \r\n"
    "\t -f <file> - Load alternative config file \r\n"
    "\t -l        - Listuser(s) \r\n"
    "\t -ll       - Listuser(s) long format \r\n"
    "\t -F        - Top files top lists\r\n"
    "\t -x        - Export davadezu database to text file\r\n"
    "\t -i        - Import text file to davadezu database\r\n"
    "\t -v        - Verbose (don't go daemon) \r\n"
    "\t -r <ip>   - Specify real external IP for passive \r\n"
    "\t -b <str>  - Send IRCBOT string\r\n"
    "Configuration file: davadezu.conf in the working directory, or the one -f names;\r\n"
    "file names in it are relative to the working directory.\r\n"
)


def daemon_pids(directory, leaders_only=True):
    """Processes of the binary whose working directory is the site; by default only the
    daemon itself (the leader of its own session), not its helper children."""
    pids = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{p}/cwd") == directory and "davadezu" in os.readlink(f"/proc/{p}/exe"):
                if not leaders_only or os.getsid(int(p)) == int(p):
                    pids.append(int(p))
        except OSError:
            pass
    return pids


class CommandLine(unittest.TestCase):
    def test_usage(self):
        with Site() as s:
            r = s.run("-h", binary=True)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, USAGE.encode())

    def test_configuration_failures(self):
        cases = [
            ("missing", None, "[conf] CRITICAL: failed to load missing.conf: No such file or directory\n"),
            ("empty", "", "[conf] CRITICAL: empty config file empty.conf\n"),
            ("nouser", "port = 2100;\n", "[conf] You must specify an 'userfile' file!\n"),
        ]
        for name, text, message in cases:
            with self.subTest(name), Site() as s:
                if text is not None:
                    with open(s.path(name + ".conf"), "w") as f:
                        f.write(text)
                r = s.run("-v", "-f", name + ".conf")
                self.assertEqual(r.returncode, 255)
                self.assertIn(message, r.stdout + r.stderr)
                self.assertFalse(os.path.exists(s.path("users.dat")))

    def test_refused_groups_file_ends_start_up(self):
        # Each refused header stops the server before it listens; the file is kept.
        for content in (b"GR02", b"GR0", b"\0" * 208):
            with self.subTest(content=content), Site() as s:
                with open(s.path("groups.dat"), "wb") as f:
                    f.write(content)
                r = s.run("-v")
                self.assertEqual(r.returncode, 255)
                self.assertIn("-- STOP\n", r.stdout)
                self.assertNotIn("Binding to", r.stdout)
                with open(s.path("groups.dat"), "rb") as f:
                    self.assertEqual(f.read(), content)

    def test_ignored_options_and_bad_passive_address(self):
        with Site() as s:
            s.start("-p", "1", "-P", "2", "-r", "not-an-address")
            self.assertEqual(s.stop(), 0)


class Running(unittest.TestCase):
    def test_banner_and_orderly_stop(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig), Site() as s:
                s.start()
                self.assertEqual(s.stop(sig), 0)
                out = s.stdout()
                self.assertTrue(out.startswith(
                    "DavaDEZU 3.17\n\n"
                    f" - Listening on     : 127.0.0.1:{s.port}\n"
                    " - User file        : users.dat\n"
                    " - Quota file       : quota.dat\n"
                    " - Group file       : groups.dat\n"
                    " - USER log file    : user.log\n"
                    " - XFER log file    : xfer.log\n"), out)
                self.assertIn(" - User record size : 664 bytes\n - Quota record size: 408 bytes\n", out)
                self.assertIn("[login] listen socket open - Server Started\n", out)
                log = s.read("user.log")
                self.assertIn("\nServer started  ", log)
                self.assertIn("Server shutdown ", log)
                # the account files were made and stay private
                for f in ("users.dat", "quota.dat"):
                    self.assertEqual(os.stat(s.path(f)).st_mode & 0o077, 0, f)

    def test_listening_socket_taken(self):
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            line = f"Failed to open listening socket on 127.0.0.1:{port}: Address already in use\n"
            with Site(port=port) as s:
                r = s.run("-v", timeout=20)
                self.assertEqual(r.returncode, 1)
                self.assertIn(line, r.stdout)
                # In daemon mode the launcher waits for the daemon's word and tells it.
                r = s.run(timeout=20)
                self.assertEqual((r.returncode, r.stderr), (1, line))
                deadline = time.time() + 10
                while daemon_pids(os.path.realpath(s.dir), leaders_only=False) and time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(daemon_pids(os.path.realpath(s.dir), leaders_only=False), [], "the daemon ends")

    def test_port_must_be_a_socket_port(self):
        for value in ('"abc"', "0", "-1", "65536", "on"):
            with self.subTest(value=value), Site() as s:
                s.write_conf(s.conf.replace(f"port = {s.port};\n", "") + f"\nport = {value};\n")
                line = s.conf.count("\n")
                r = s.run("-v", timeout=20)
                self.assertEqual(r.returncode, 255)
                self.assertIn(f"[conf] CRITICAL: port at line {line} must be a whole number from 1 to 65535\n",
                              r.stdout)
                self.assertNotIn("Listening on", r.stdout)

    def test_passive_range_lines(self):
        cases = [
            ("", None),
            ("data_pasv_start = 600;\ndata_pasv_end = 600;\n",
             "[conf] silly data_pasv_start and end values. Clearing.\n"),
            ("data_pasv_start = 600;\ndata_pasv_end = 65536;\n",
             "[conf] silly data_pasv_start and end values. Clearing.\n"),
            ("data_pasv_start = 600;\ndata_pasv_end = 700;\n",
             "[conf] PASV port range set to [600-700] (101 connections)\n"),
        ]
        for extra, line in cases:
            with self.subTest(extra=extra), Site(extra=extra) as s:
                s.start()
                self.assertEqual(s.stop(), 0)
                out = s.stdout()
                if line is None:
                    self.assertNotIn("PASV port range", out)
                    self.assertNotIn("silly", out)
                else:
                    self.assertIn(line, out)

    def test_daemon_returns_at_once_and_keeps_running(self):
        with Site() as s:
            t0 = time.time()
            r = s.run(timeout=10)
            self.assertEqual(r.returncode, 0)
            self.assertLess(time.time() - t0, 10)
            socket.create_connection(("127.0.0.1", s.port), timeout=5).close()  # listening once it returns
            pids = daemon_pids(os.path.realpath(s.dir))
            self.assertEqual(len(pids), 1, pids)
            os.kill(pids[0], signal.SIGTERM)
            deadline = time.time() + 10
            site = os.path.realpath(s.dir)
            while daemon_pids(site, leaders_only=False) and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(daemon_pids(site, leaders_only=False), [], "the daemon and its helpers end")
            self.assertIn("Server shutdown ", s.read("user.log"))


class Rotation(unittest.TestCase):
    def test_logs_rotate_at_midnight(self):
        # The test clock starts two seconds before a local midnight; housekeeping runs every second.
        midnight = time.mktime((2026, 3, 15, 0, 0, 0, 0, 0, -1))
        env = {"DAVADEZU_TEST_TIME": str(int(midnight) - 2), "DAVADEZU_TEST_MINUTE": "1"}
        with Site(extra="logrotate = on;\n") as s:
            s.start(env=env)
            deadline = time.time() + 15
            while not os.path.exists(s.path("user.log-20260315")) and time.time() < deadline:
                time.sleep(0.1)
            self.assertEqual(s.stop(), 0)
            rotated = s.read("user.log-20260315")
            self.assertIn("Server started", rotated)
            self.assertTrue(rotated.endswith("Rotating log file...\n"), rotated)
            self.assertIn("Server shutdown", s.read("user.log"))
            self.assertTrue(os.path.exists(s.path("xfer.log-20260315")))
            self.assertTrue(os.path.exists(s.path("admin.log-20260315")))
            self.assertFalse(os.stat(s.path("user.log")).st_mode & 0o022)


if __name__ == "__main__":
    unittest.main()
