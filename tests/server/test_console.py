"""Console administration modes of the real binary, scripted on standard input."""
import os
import stat
import struct
import unittest

from fixture import Site, group_record


def group_names(data):
    """(group, [members]) in file order."""
    assert data[:4] == b"GR01"
    pos, out = 4, []
    while pos < len(data):
        name = data[pos:pos + 14].split(b"\0")[0].decode()
        used = struct.unpack_from("<i", data, pos + 28)[0]
        pos += 208
        members = []
        for _ in range(used):
            members.append(data[pos:pos + 14].split(b"\0")[0].decode())
            pos += 48
        out.append((name, members))
    return out


class ConsoleModes(unittest.TestCase):
    def setUp(self):
        self.site = Site(extra='userquotaratio = 3;\n')

    def tearDown(self):
        self.site.close()

    def add(self, name, password="secret", ratio="3"):
        return self.site.add_user(name, password, ratio=ratio)

    def test_add_then_list(self):
        r = self.add("james")
        self.assertIn("Enter ftpd usercode: Enter james' passwd: ", r.stdout)
        self.assertIn("Enter ftpd level: Enter ratio: ", r.stdout)
        self.assertIn("\n\nAdd another? (Y/N): ", r.stdout)
        self.add("bob", ratio="*")
        r = self.site.run("-l", input="*\n", env={"TZ": "UTC"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Enter usercode pattern (* for all): "
                      "Usercode     Level       Up.GB   Down.GB Ratio     Last Login           yy/mm/dd\n"
                      "james       00000000      0.00      0.00   1:3         @0.0.0.0         70/01/01\n"
                      "bob         00000000      0.00      0.00 leech         @0.0.0.0         70/01/01\n"
                      "\nThat's all.\n", r.stdout)
        self.assertIn("created account 'james'", open(self.site.path("admin.log")).read())
        self.assertEqual(stat.S_IMODE(os.stat(self.site.path("users.dat")).st_mode), 0o600)

    def test_file_counts(self):
        self.add("carol")
        r = self.site.run("-F", input="c*\n")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Usercode f-up-all f-up-mth f-up-wek f-up-day f-dn-all f-dn-mth f-dn-wek f-dn-day\n"
                      "carol           0        0        0        0        0        0        0        0\n"
                      "\nThat's all.\n", r.stdout)

    def test_end_of_input_and_unknown_user_fail(self):
        for mode in ("-l", "-ll", "-F", "-a", "-d", "-e"):
            r = self.site.run(mode, input="")
            self.assertEqual(r.returncode, 1, mode)
        r = self.site.run("-d", input="nosuch\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Enter ftpd usercode: No such user.\n", r.stdout)
        r = self.site.run("-a", input="bad/name\n")
        self.assertEqual(r.returncode, 1)

    def test_delete_removes_memberships(self):
        self.add("alice")
        self.add("bob")
        with open(self.site.path("groups.dat"), "wb") as f:
            f.write(b"GR01" + group_record("g1", 1, [("bob", 1, 3)]) +
                    group_record("g2", 2, [("alice", 1, 3), ("bob", 0, 3)]) +
                    group_record("g3", 3, [("bob", 2, 3)]) + group_record("other", 4, []))
        r = self.site.run("-d", input="bob\nYES\n")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Are you you want to delete user bob? (Yes/No): ", r.stdout)
        self.assertIn("User_update at 664\nDeleted.\n", r.stdout)
        groups = dict(group_names(open(self.site.path("groups.dat"), "rb").read()))
        self.assertEqual(groups, {"g1": [], "g2": ["alice"], "g3": [], "other": []})
        r = self.site.run("-l", input="*\n")
        self.assertNotIn("bob ", r.stdout)
        self.assertIn("alice ", r.stdout)

    def test_edit_through_the_editor(self):
        self.add("bob")
        editor = self.site.path("ed.sh")
        with open(editor, "w") as f:
            f.write('#!/bin/sh\necho "$1" > "$(dirname "$0")/sheet-name"\n'
                    "sed -i 's/^Credits .*/Credits : 1048576/' \"$1\"\n")
        os.chmod(editor, 0o755)
        r = self.site.run("-e", input="bob\ny\n", env={"EDITOR": editor})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("The following items were changed: \nCredits \n\nAccept changes? (Y/N): ", r.stdout)
        self.assertIn("User_update at 0\nEdit complete.\n", r.stdout)
        sheet = open(self.site.path("sheet-name")).read().strip()
        self.assertTrue(sheet.startswith("/tmp/tmp."))
        self.assertFalse(os.path.exists(sheet))
        quota = open(self.site.path("quota.dat"), "rb").read()
        self.assertEqual(struct.unpack_from("<q", quota, 328)[0], 1048576)

        r = self.site.run("-e", input="bob\n", env={"EDITOR": ""})
        self.assertEqual(r.returncode, 1)

    def quota_fields(self, index=0):
        """(ratio, time limit, credits, logins) of a quota and user record."""
        quota = open(self.site.path("quota.dat"), "rb").read()[index * 408:]
        users = open(self.site.path("users.dat"), "rb").read()[index * 664:]
        return (struct.unpack_from("<i", quota, 40)[0], struct.unpack_from("<i", quota, 44)[0],
                struct.unpack_from("<q", quota, 328)[0], users)

    def test_a_ratio_that_does_not_fit_is_asked_again(self):
        answers = ["james", "secret", "0", "9" * 100000, "-2", "3x", "", "7", "n"]
        r = self.site.run("-a", input="\n".join(answers) + "\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for word in ("9" * 63, "-2", "3x"):
            self.assertIn(f"Enter ratio: '{word}' is no ratio: give a number from 0 to 2147483647, or * for leech.\n",
                          r.stdout)
        self.assertEqual(r.stdout.count("Enter ratio: "), 4)
        self.assertEqual(self.quota_fields()[0], 7)

    def test_edited_numbers_that_do_not_fit_are_refused(self):
        self.add("bob")
        editor = self.site.path("ed.sh")
        cases = [  # key, its change word, value written, what the field keeps
            ("QuotaRatio", "QuotaRatio", "9" * 60, 3), ("QuotaRatio", "QuotaRatio", "-2", 3),
            ("Seconds_Up_All", "Seconds_Up", "4294967296", None), ("Credits", "Credits", "18446744073709551616", 0),
            ("Credits", "Credits", "12abc", 0), ("Num_Logins", "Num_Logins", "-1", None),
            ("Num_Logins", "Num_Logins", "4294967296", None)]
        for key, word, value, kept in cases:
            with self.subTest(key=key, value=value):
                before = self.quota_fields()
                with open(editor, "w") as f:
                    f.write(f"#!/bin/sh\nsed -i 's/^{key} .*/{key} : {value}/' \"$1\"\n")
                os.chmod(editor, 0o755)
                r = self.site.run("-e", input="bob\ny\n", env={"EDITOR": editor})
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(f"{word} (refused: '{value}' does not fit, from ", r.stdout)
                self.assertEqual(self.quota_fields(), before)
                if kept is not None:
                    self.assertEqual(self.quota_fields()[2 if key == "Credits" else 0], kept)
        # The unsigned form of a negative credit still reads back.
        with open(editor, "w") as f:
            f.write("#!/bin/sh\nsed -i 's/^Credits .*/Credits : 18446744073709551615/' \"$1\"\n")
        r = self.site.run("-e", input="bob\ny\n", env={"EDITOR": editor})
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.quota_fields()[2], -1)

    def test_export_is_dispatched(self):
        self.add("bob")
        r = self.site.run("-x")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("user_start     'bob'", open(self.site.path("users.txt")).read())


if __name__ == "__main__":
    unittest.main()
