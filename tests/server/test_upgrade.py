"""User and quota files of older layouts, recognised and upgraded by the real binary's console modes."""
import os
import struct
import subprocess
import unittest

from fixture import Site

USER, QUOTA = 664, 408


class Upgrade(unittest.TestCase):
    def setUp(self):
        self.site = Site(extra='userquotaratio = 3;\n')
        for name in ("ann", "bob"):
            self.site.add_user(name)
        self.users = self.read("users.dat")
        self.quota = self.read("quota.dat")
        self.assertEqual(len(self.users), 2 * USER)

    def tearDown(self):
        self.site.close()

    def read(self, name):
        with open(self.site.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.site.path(name), "wb") as f:
            f.write(data)

    def old_users(self, n):
        """The two users in the n-byte layout: the leading part of each record, its offset k * n."""
        out = bytearray()
        for k in range(2):
            rec = bytearray(self.users[k * USER:k * USER + n])
            struct.pack_into("<q", rec, 96, k * n)
            out += rec
        return bytes(out)

    def listing(self, answers):
        return self.site.run("-l", input=answers + "*\n")

    def test_each_old_user_layout_is_upgraded_and_read_back(self):
        for n, label in ((584, "3.3"), (528, "2.1"), (520, "1.8"), (456, "1.7")):
            with self.subTest(n=n):
                old = self.old_users(n)
                self.write("users.dat", old)
                r = self.listing("yes\n")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(f"Version {label} detected...\n"
                              "Make sure you have made a backup of your userdb file before proceeding!!\n"
                              "This includes userdb, quotadb and groupdb files.\n\n"
                              "Kill any background davadezu processes before proceeding.\n"
                              "Upgrade userdb? (Yes/No): \n", r.stdout)
                self.assertIn("Done, converted 2 users.\n\n", r.stdout)
                self.assertIn("\nann ", r.stdout)
                self.assertIn("\nbob ", r.stdout)
                new = self.read("users.dat")
                self.assertEqual(len(new), 2 * USER)
                for k in range(2):
                    rec = new[k * USER:(k + 1) * USER]
                    want = bytearray(old[k * n:(k + 1) * n] + bytes(USER - n))
                    struct.pack_into("<q", want, 96, k * USER)
                    self.assertEqual(rec, bytes(want))
                self.assertEqual(self.read("users.dat.old"), old)
                self.assertEqual([f for f in os.listdir(self.site.dir) if f.startswith("users.dat.")],
                                 ["users.dat.old"])

    def test_the_oldest_layout_counts_only_when_nothing_else_fits(self):
        self.write("users.dat", b"abcdefghijkl")
        r = self.listing("yes\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Version 1.4 detected...\n", r.stdout)
        self.assertIn("Done, converted 3 users.\n\n", r.stdout)
        new = self.read("users.dat")
        self.assertEqual([new[k * USER:k * USER + 4] for k in range(3)], [b"abcd", b"efgh", b"ijkl"])
        self.assertEqual(len(new), 3 * USER)

    def test_no_end_of_input_and_refused_sizes_leave_the_file(self):
        old = self.old_users(520)
        cases = [
            ("no", old, 0, "Exiting on user request. (Didn't type 'yes')\n"),
            ("", old, 1, "run a console mode (-l) to upgrade it\n"),
            ("yes\n", old + b"xyz", 1, "Unknown version.\nEmail developer for assistance.\n"),
            ("yes\n", old + b"wxyz", 1, "2 records of 520 bytes and a partial one; refused\n"),
        ]
        for answer, data, status, text in cases:
            with self.subTest(answer=answer, size=len(data)):
                self.write("users.dat", data)
                r = self.site.run("-l", input=answer)
                self.assertEqual(r.returncode, status, r.stdout)
                self.assertIn(text, r.stdout + r.stderr)
                self.assertEqual(self.read("users.dat"), data)
                self.assertFalse(os.path.exists(self.site.path("users.dat.old")))

    def test_a_daemon_stops_at_the_question(self):
        self.write("users.dat", self.old_users(456))
        r = subprocess.run([self.site_bin()], cwd=self.site.dir, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("userdb not upgraded", r.stderr)
        self.assertEqual(self.read("users.dat"), self.old_users(456))

    def site_bin(self):
        import fixture
        return fixture.BIN

    def test_a_write_error_leaves_the_old_file(self):
        full = self.site.path("full")
        os.mkdir(full)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", full]).returncode != 0:
            self.skipTest("no tmpfs mount here")
        try:
            old = self.old_users(456)
            self.write("full/users.dat", old)
            self.site.write_conf(self.site.conf.replace('userfile = "users.dat"', 'userfile = "full/users.dat"'))
            r = self.listing("yes\n")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("Warning, unsuccessful write?!", r.stderr)
            self.assertNotIn("Done, converted", r.stdout)
            self.assertEqual(self.read("full/users.dat"), old)
            self.assertEqual(os.listdir(full), ["users.dat"])
        finally:
            subprocess.run(["umount", full])

    def test_sizes_fitting_two_layouts_are_settled_by_the_offsets(self):
        # 584 * 83 = 664 * 73: the stored offsets tell which layout the file holds.
        recs = [bytearray(self.users[k * USER:(k + 1) * USER]) for k in range(2)]
        ambiguous = 584 * 83
        current = bytearray()
        for k in range(73):
            rec = bytearray(recs[k % 2])
            rec[:14] = f"u{k}".encode().ljust(14, b"\0")
            struct.pack_into("<q", rec, 96, k * USER)
            current += rec
        self.assertEqual(len(current), ambiguous)
        self.write("users.dat", bytes(current))
        r = self.listing("")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertNotIn("detected", r.stdout)
        self.assertIn("\nu72 ", r.stdout)
        # Offsets that fit neither layout: refused, never guessed.
        struct.pack_into("<q", current, 96 + USER, 12345)
        self.write("users.dat", bytes(current))
        r = self.listing("yes\n")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("Unknown version.\n", r.stdout)
        self.assertEqual(self.read("users.dat"), bytes(current))

    def test_quota_layouts(self):
        self.assertEqual(len(self.quota), 2 * QUOTA)
        old = bytearray()
        for k in range(2):
            rec = bytearray(self.quota[k * QUOTA:k * QUOTA + 328])
            struct.pack_into("<QQi", rec, 24, 400, 1000, 3 if k == 0 else -1)
            old += rec
        self.write("quota.dat", bytes(old))
        r = self.listing("yes\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Version 2.1 detected...\nUpgrade quotadb? (Yes/No): \n", r.stdout)
        self.assertRegex(r.stdout, r"Opening tmp file \S+: new node 408, old 328\n")
        self.assertIn("Done, converted 2 quota nodes.\n\n", r.stdout)
        new = self.read("quota.dat")
        self.assertEqual(len(new), 2 * QUOTA)
        self.assertEqual(struct.unpack_from("<q", new, 328)[0], 2600)
        self.assertEqual(struct.unpack_from("<q", new, QUOTA + 328)[0], 0)
        self.assertEqual(struct.unpack_from("<q", new, QUOTA)[0], QUOTA)
        self.assertEqual(new[8:328], bytes(old[8:328]))
        # The oldest quota layouts: 1.7 keeps its counters widened, 1.4 nothing.
        rec = bytearray(40)
        struct.pack_into("<IIIiI", rec, 16, 7, 400, 1000, 3, 60)
        self.write("quota.dat", bytes(rec) * 2)
        r = self.listing("yes\n")
        self.assertIn("Version 1.7 detected...\n", r.stdout)
        new = self.read("quota.dat")
        self.assertEqual(struct.unpack_from("<IIQQiI", new, QUOTA + 16), (7, 0, 400, 1000, 3, 60))


if __name__ == "__main__":
    unittest.main()
