"""A site set up as the README tells an operator: the sample configuration
copied with its port and paths changed, the tree, a PEM file and the first
site operator made with -a; then a login over TLS, an upload and a download."""
import ftplib
import io
import os
import re
import struct
import unittest

from fixture import Site, make_pem, tls_client_context

SRC = os.environ.get("DAVADEZU_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(SRC, "docs", "davadezu.conf.example")


def sample_for(site):
    """The sample with the operator's changes: port, address, tree and passive range."""
    with open(SAMPLE) as f:
        text = f.read()
    changes = [
        (r"^port = 21;", f"port = {site.port};"),
        (r"^#bindif = .*", 'bindif = "127.0.0.1";'),
        (r'^usechroot = "/srv/ftp";', f'usechroot = "{site.root}";'),
        (r'^grouppath = "/srv/ftp/groups";', f'grouppath = "{site.root}/groups";'),
        (r"^data_pasv_start = \d+;", "data_pasv_start = 0;"),
        (r"^data_pasv_end = \d+;", "data_pasv_end = 0;"),
    ]
    for pattern, new in changes:
        text, n = re.subn(pattern, new, text, count=1, flags=re.M)
        if n != 1:
            raise AssertionError(f"the sample has no line {pattern}")
    return text


class SampleSite(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.addCleanup(self.site.close)
        s = self.site
        s.write_conf(sample_for(s))
        # Uploads are written under the user's own uid when the server runs as root.
        os.chmod(s.dir, 0o711)
        for d in ("incoming", "archive", "groups"):
            os.makedirs(os.path.join(s.root, d))
        os.chmod(os.path.join(s.root, "incoming"), 0o1777)
        with open(os.path.join(s.root, "archive", "readme.txt"), "w") as f:
            f.write("a file to download\n")
        make_pem(s.path("davadezu.pem"))
        s.add_user("siteop", level="UF_ALL")

    def credits(self):
        with open(self.site.path("quota.dat"), "rb") as f:
            return struct.unpack_from("<q", f.read(408), 328)[0]

    def test_operator_logs_in_over_tls_uploads_and_downloads(self):
        s = self.site
        s.start()
        banner = s.stdout()
        self.assertNotIn("Warning", banner)
        self.assertNotIn("SSL AUTH disabled", banner)
        self.assertIn(f" - Listening on     : 127.0.0.1:{s.port}\n", banner)

        f = ftplib.FTP_TLS(context=tls_client_context())
        f.connect("127.0.0.1", s.port, timeout=10)
        self.assertIn("davadezu site", f.getwelcome())
        f.login("siteop", "secret")
        f.prot_p()
        before = self.credits()
        f.cwd("/incoming")
        data = b"x" * 5000
        f.storbinary("STOR my release.nfo.txt", io.BytesIO(data))
        # The incoming section turns blanks into "_" and, through the catch-all
        # check rule, credits the upload at the site's ratio of 3.
        self.assertTrue(os.path.exists(os.path.join(s.root, "incoming", "my_release.nfo.txt")))
        got = []
        f.retrbinary("RETR /archive/readme.txt", got.append)
        self.assertEqual(b"".join(got), b"a file to download\n")
        f.quit()
        self.assertEqual(s.stop(), 0)
        self.assertEqual(self.credits() - before, 3 * len(data) - len(b"a file to download\n"))
        # The logs are in the working directory.
        self.assertIn("siteop", s.read("user.log"))
        self.assertIn("my_release.nfo.txt", s.read("xfer.log"))


if __name__ == "__main__":
    unittest.main()
