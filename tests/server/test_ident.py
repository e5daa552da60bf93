"""The ident client of the real binary against a small ident server on 127.0.0.1:113."""
import socket
import threading
import time
import unittest

from fixture import Site
from test_login import Client, SiteBase


class IdentServer:
    """Answers each query with answer(client_port, server_port) (None: say nothing and hold on)."""

    def __init__(self, answer):
        self.answer = answer
        self.queries = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.sock.bind(("127.0.0.1", 113))
        except OSError:
            self.sock.close()
            raise
        self.sock.listen(8)
        self.held = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            data = b""
            conn.settimeout(5)
            try:
                while b"\n" not in data:
                    chunk = conn.recv(256)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            self.queries.append(data)
            try:
                ports = [int(p) for p in data.decode().strip().split(",")]
            except ValueError:
                ports = [0, 0]
            text = self.answer(*ports)
            if text is None:
                self.held.append(conn)
                continue
            conn.sendall(text.encode() + b"\r\n")
            conn.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)
        for c in self.held:
            c.close()


class Ident(SiteBase):
    extra = "useident = 1;\nusermatch = 1;\n"

    def setUp(self):
        super().setUp()
        self.server = None
        self.add("bob", patterns=["user1@127.0.0.*"])

    def tearDown(self):
        if self.server:
            self.server.close()
        super().tearDown()

    def serve(self, answer):
        try:
            self.server = IdentServer(answer)
        except OSError as e:
            self.skipTest(f"cannot bind 127.0.0.1:113: {e}")

    def test_answer_becomes_the_ident(self):
        self.serve(lambda mine, theirs: f"{mine}, {theirs} : USERID : UNIX :user1")
        self.start()
        c = self.client()
        self.assertEqual(c.login("bob"), "230 User bob logged in.\r\n")
        query = self.server.queries[-1]
        self.assertEqual(query, f"{c.sock.getsockname()[1]},{self.site.port}\r\n".encode())
        c2 = self.client()
        self.assertEqual(c2.login("bob", "wrong"), "530 Login incorrect.\r\n")
        self.assertIn("ident user1: incorrect password", self.log())

    def test_error_swapped_ports_and_forged_answers_give_none(self):
        answers = [
            lambda mine, theirs: f"{mine}, {theirs} : ERROR : NO-USER",
            lambda mine, theirs: f"{theirs}, {mine} : USERID : UNIX :user1",
            lambda mine, theirs: f"{mine}, {theirs} : USERID : UNIX :user1@127.0.0.1",
        ]
        self.serve(lambda mine, theirs: answers[len(self.server.queries) - 1](mine, theirs))
        self.start()
        for _ in answers:
            c = self.client()
            self.assertEqual(c.login("bob"), "530 Login incorrect.\r\n")
        self.assertEqual(self.log().count("ident NONE: no IP pattern"), 3)

    def test_nobody_on_port_113(self):
        try:
            probe = socket.create_connection(("127.0.0.1", 113), timeout=1)
            probe.close()
            self.skipTest("something listens on 127.0.0.1:113")
        except OSError:
            pass
        self.start()
        c = self.client()
        start = time.time()
        self.assertEqual(c.login("bob"), "530 Login incorrect.\r\n")
        self.assertLess(time.time() - start, 5)
        self.assertIn("ident NONE: no IP pattern", self.log())

    def test_silent_server_is_given_up_after_ten_seconds(self):
        self.site.conf += 'globalmatch = "*@127.0.0.1";\n'
        self.site.write_conf()
        self.serve(lambda mine, theirs: None)
        self.start()
        c = self.client()
        c.sock.settimeout(20)
        start = time.time()
        self.assertEqual(c.login("bob"), "230 User bob logged in.\r\n")
        self.assertGreaterEqual(time.time() - start, 9)
        self.assertIn("Timeout from 127.0.0.1 ", self.site.stdout())


class IdentOff(SiteBase):
    def test_no_query_without_useident(self):
        self.site.conf += 'usermatch = 1;\nglobalmatch = "NONE@127.0.0.1";\n'
        self.site.write_conf()
        self.add("bob")
        self.start()
        self.assertEqual(self.client().login("bob"), "230 User bob logged in.\r\n")


if __name__ == "__main__":
    unittest.main()
