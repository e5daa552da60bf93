"""Listings of the real binary: LIST, NLST and STAT with a path over real connections; the ls -l
columns, each sort option, names only, XML, recursion with its headings and its limits, names
that look like the protocol, a listing helper that dies, and no listing file left behind."""
import fcntl
import glob
import os
import shutil
import re
import signal
import socket
import subprocess
import time
import unittest
import xml.dom.minidom

from fixture import Site, group_record

FINAL = re.compile(rb"^\d{3} ")
UID0 = 10000          # useridstart: uid of user record 0, gid of group number 0
OLD = 981173106       # 2001-02-03 04:05:06 UTC
MARK = "zz-listing-test-mark"  # a name only these tests list
CP_NAME = "@CP!8vP3DwAA"  # the compressed line of "NOOP", were it decoded


class Client:
    """A raw control connection: replies as bytes, listings over PASV."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.reply()

    def reply(self):
        lines = []
        while True:
            while b"\r\n" not in self.buf:
                data = self.sock.recv(65536)
                if not data:
                    raise EOFError(b"\r\n".join(lines) + self.buf)
                self.buf += data
            line, self.buf = self.buf.split(b"\r\n", 1)
            lines.append(line)
            if FINAL.match(line):
                return b"\r\n".join(lines) + b"\r\n"

    def cmd(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.reply()

    def login(self, name="alice"):
        self.cmd("USER " + name)
        r = self.cmd("PASS secret")
        assert b"230 " in r, r
        return r

    def pasv(self):
        r = self.cmd("PASV").decode()
        nums = [int(x) for x in re.search(r"\((\d+,\d+,\d+,\d+,\d+,\d+)\)", r).group(1).split(",")]
        return socket.create_connection(("127.0.0.1", nums[4] * 256 + nums[5]), timeout=10)

    def listing(self, command):
        """The data of a listing command and its closing reply."""
        data_sock = self.pasv()
        self.sock.sendall(command.encode("latin-1") + b"\r\n")
        first = self.reply()
        if not first.startswith(b"150"):
            data_sock.close()
            return None, first
        data = b""
        while True:
            chunk = data_sock.recv(65536)
            if not chunk:
                break
            data += chunk
        data_sock.close()
        return data, self.reply()

    def close(self):
        self.sock.close()


def listing_files_with_mark():
    """Listing files left in /tmp that list these tests' trees."""
    left = []
    for name in glob.glob("/tmp/.dirlist.*") + glob.glob("/tmp/.dirlist.*/*/*"):
        if os.path.isdir(name):
            continue
        try:
            with open(name, "rb") as f:
                if MARK.encode() in f.read():
                    left.append(name)
        except OSError:
            pass
    return left


class ListingSite(unittest.TestCase):
    extra = ""
    helpers = 1

    def setUp(self):
        self.site = Site()
        self.root = self.site.root
        self.site.write_conf(self.site.conf + f'usechroot = "{self.root}";\nusesoftchroot = 1;\nusesetuid = 0;\n'
                             "useident = 0;\nshowlastlogin = 0;\nloginlimit = 5;\n"
                             f"num_list_helpers = {self.helpers};\n" + 'norecurse = "*/NORE";\n'
                             + self.extra.replace("@ROOT@", self.root))
        for name in ("alice", "bob"):  # records 0 and 1
            self.site.add_user(name)
        with open(self.site.path("groups.dat"), "wb") as f:
            f.write(b"GR01" + group_record("staff", 1, ["alice"]) + group_record("other", 2, ["bob"]))
        self.clients = []
        self.files_before = set(listing_files_with_mark())

    def start(self):
        self.site.start(env={"TZ": "UTC"})

    def tearDown(self):
        for c in self.clients:
            c.close()
        try:
            self.assertEqual(sorted(set(listing_files_with_mark()) - self.files_before), [])
        finally:
            self.site.close()

    def client(self, name="alice"):
        c = Client(self.site.port)
        self.clients.append(c)
        c.login(name)
        return c

    def mkdir(self, rel, uid=UID0, gid=UID0 + 1, mtime=None):
        p = os.path.join(self.root, rel)
        os.makedirs(p, exist_ok=True)
        os.chmod(p, 0o755)
        os.chown(p, uid, gid)
        if mtime:
            os.utime(p, (mtime, mtime))
        return p

    def put(self, rel, size=1, uid=UID0, gid=UID0 + 1, mode=0o644, mtime=None):
        p = os.path.join(self.root, rel)
        with open(p, "wb") as f:
            f.write(b"x" * size)
        os.chmod(p, mode)
        os.chown(p, uid, gid)
        if mtime:
            os.utime(p, (mtime, mtime))
        return p

    def wait_for_listing_request(self, count):
        """Until the server has asked a helper for its count-th listing."""
        deadline = time.time() + 10
        while self.site.stdout().count("[login] calling data_connected") < count and time.time() < deadline:
            time.sleep(0.02)

    def helper_pids(self):
        """The listing helpers: the newest children of the server."""
        out = subprocess.run(["pgrep", "-P", str(self.site.proc.pid)], capture_output=True, text=True).stdout
        return sorted(int(p) for p in out.split())[-self.helpers:]


def lines_of(data):
    return data.decode("latin-1").split("\r\n")[:-1]


class Formats(ListingSite):
    def test_long_lines_are_exact(self):
        self.mkdir("cols", mtime=OLD)
        self.put("cols/a.txt", 5, mtime=time.time() - 86400)
        self.put("cols/bigfile", 123456, uid=UID0 + 1, gid=0, mode=0o600, mtime=OLD)
        self.put("cols/" + MARK, 0, uid=54321, gid=UID0 + 2, mode=0o755, mtime=OLD)
        self.put("cols/.hidden", 1, mtime=OLD)
        self.start()
        c = self.client()
        recent = time.strftime("%b %e %H:%M", time.gmtime(time.time() - 86400))
        # Owners and groups padded to one more than the longest, sizes to the widest.
        want = [
            f"-rw-r--r--  1 alice   staff        5 {recent} cols/a.txt",
            "-rw-------  1 bob     nobody  123456 Feb  3  2001 cols/bigfile",
            f"-rwxr-xr-x  1 nobody  other        0 Feb  3  2001 cols/{MARK}",
        ]
        data, end = c.listing("LIST -ll cols")
        self.assertEqual(end, b"226 Transfer complete.\r\n")
        self.assertEqual(lines_of(data), want)
        # -a shows the dot names; a path inside the directory lists without a prefix.
        data, _ = c.listing("LIST -lla cols")
        names = [line.rsplit(" ", 1)[1] for line in lines_of(data)]
        self.assertEqual(names, ["cols/.", "cols/..", "cols/.hidden", "cols/a.txt", "cols/bigfile", "cols/" + MARK])
        c.cmd("CWD cols")
        data, _ = c.listing("LIST -ll")
        self.assertEqual(lines_of(data), [line.replace("cols/", "") for line in want])

    def test_each_sort_option(self):
        self.mkdir("sorts")
        now = time.time()
        for name, size, age in (("b", 300, 3000), ("A", 100, 1000), ("c", 200, 2000), (MARK, 250, 4500)):
            self.put("sorts/" + name, size, mtime=now - age)
        self.mkdir("sorts/D")
        self.put("sorts/D/in", 260)
        self.mkdir("sorts/e")
        self.put("sorts/e/in", 50)
        os.utime(os.path.join(self.root, "sorts/D"), (now - 500, now - 500))
        os.utime(os.path.join(self.root, "sorts/e"), (now - 4000, now - 4000))
        self.start()
        c = self.client()
        st = {n: os.stat(os.path.join(self.root, "sorts", n)) for n in os.listdir(os.path.join(self.root, "sorts"))}
        is_dir = {n: os.path.isdir(os.path.join(self.root, "sorts", n)) for n in st}
        # Sizes as -W shows them: a directory's are its files'.
        size = {"b": 300, "A": 100, "c": 200, MARK: 250, "D": 260, "e": 50}
        by_name = sorted(st)
        by_case = sorted(st, key=str.lower)
        by_date = sorted(st, key=lambda n: -st[n].st_mtime)
        by_size = sorted(st, key=lambda n: -size[n])

        def dirs_first(order):
            return [n for n in order if is_dir[n]] + [n for n in order if not is_dir[n]]

        rows = [
            ("-lN", by_name), ("-lNr", by_name[::-1]), ("-lNI", by_case), ("-lNIr", by_case[::-1]),
            ("-lt", by_date), ("-ltr", by_date[::-1]), ("-lSW", by_size), ("-lSWr", by_size[::-1]),
            ("-lNSW", by_name), ("-ltSW", by_date), ("-lDSW", dirs_first(by_size)), ("-lND", dirs_first(by_name)), ("-ltD", dirs_first(by_date)),
            ("-ll", by_name),
        ]
        for options, want in rows:
            data, _ = c.listing(f"LIST {options} sorts")
            got = [line.rsplit(" ", 1)[1][len("sorts/"):] for line in lines_of(data)]
            self.assertEqual(got, want, options)
        # No sort key: directory order, whatever -D, -I or -r say.
        plain = [n for n in os.listdir(os.path.join(self.root, "sorts"))]
        for options in ("-l", "-lD", "-lI", "-lr"):
            data, _ = c.listing(f"LIST {options} sorts")
            got = [line.rsplit(" ", 1)[1][len("sorts/"):] for line in lines_of(data)]
            self.assertEqual(sorted(got), sorted(plain), options)
            self.assertEqual(got, plain, options)

    def test_names_only(self):
        self.mkdir("n")
        for name in ("one.rar", "two.rar", "x.nfo", MARK, CP_NAME):
            self.put("n/" + name)
        self.mkdir("n/sub")
        self.start()
        c = self.client()
        data, end = c.listing("NLST -N n")
        self.assertEqual(end, b"226 Transfer complete.\r\n")
        self.assertEqual(lines_of(data), ["n/" + CP_NAME, "n/one.rar", "n/sub", "n/two.rar", "n/x.nfo", "n/" + MARK])
        # A name shaped like a compressed line reaches the client as it is, over the helper's channel too.
        r = c.cmd("STAT -1 n").decode("latin-1")
        self.assertIn("\r\n " + CP_NAME + "\r\n", r)
        data, _ = c.listing("LIST -1N n/*.rar")
        self.assertEqual(lines_of(data), ["n/one.rar", "n/two.rar"])
        # Names only never descends, even with -R.
        data, _ = c.listing("NLST -RN n")
        self.assertEqual(lines_of(data), ["n/" + CP_NAME, "n/one.rar", "n/sub", "n/two.rar", "n/x.nfo", "n/" + MARK])

    def test_stat_with_a_path(self):
        self.mkdir("s")
        self.put("s/f.txt", 5, mtime=OLD)
        self.put("s/" + MARK, 1, mtime=OLD)
        self.start()
        c = self.client()
        self.assertEqual(c.cmd("STAT -1N s"), b"213-Status of s/:\r\n f.txt\r\n " + MARK.encode() +
                         b"\r\n213 End of status\r\n")
        r = c.cmd("STAT -lN s").decode().split("\r\n")
        # The widths count "." and ".." too (the top of the site is root's: nobody).
        self.assertEqual(r[1], " -rw-r--r--  1 alice   staff      5 Feb  3  2001 f.txt")
        self.assertEqual(r[-2], "213 End of status")
        self.assertEqual(c.cmd("NOOP")[:3], b"200")

    def test_xml_is_well_formed(self):
        self.mkdir("x")
        names = ["a&b", "<tag>", 'q"uote', "it's", "caf\u00e9", "tab\there", MARK]
        for name in names:
            self.put("x/" + name)
        with open(os.path.join(self.root.encode(), b"x", b"bad\xff"), "wb") as f:  # no UTF-8
            f.write(b"x")
        self.mkdir("x/sub")
        self.put("x/sub/inner&")
        self.mkdir("x/nore")
        self.start()
        c = self.client()
        for command in ("LIST -X x", "LIST -XRN x", "LIST -XRa x", "LIST -X1 x", "LIST -X x/a*"):
            data, end = c.listing(command)
            self.assertEqual(end, b"226 Transfer complete.\r\n", command)
            doc = xml.dom.minidom.parseString(data)  # raises when not well formed
            root = doc.documentElement
            self.assertEqual(root.tagName, "dir:directory", command)
        data, _ = c.listing("LIST -XRN x")
        doc = xml.dom.minidom.parseString(data)
        files = [e.getAttribute("name") for e in doc.getElementsByTagName("dir:file")]
        self.assertEqual(sorted(files), sorted(["x/" + n for n in names] + ["x/bad?", "x/inner&"]))
        sub = [e for e in doc.getElementsByTagName("dir:directory") if e.getAttribute("name") == "sub"
               and e.hasAttribute("full_path")]
        self.assertEqual(len(sub), 1)
        self.assertEqual(sub[0].parentNode, doc.documentElement)  # nested in the top directory
        self.assertEqual([e.getAttribute("name") for e in sub[0].getElementsByTagName("dir:file")], ["x/inner&"])


class Recursion(ListingSite):
    def test_headings_and_recursion_denied(self):
        self.mkdir("rec")
        self.put("rec/f1")
        self.mkdir("rec/sub")
        self.put("rec/sub/" + MARK)
        self.mkdir("rec/sub/deeper")
        self.put("rec/sub/deeper/d1")
        self.mkdir("rec/nore")
        self.put("rec/nore/n1")
        self.start()
        c = self.client()
        data, end = c.listing("LIST -lRN rec")
        self.assertEqual(end, b"226 Transfer complete.\r\n")
        shown = [line.rsplit(" ", 1)[-1] if line[:1] in "-d" else line for line in lines_of(data)]
        self.assertEqual(shown, ["rec/f1", "rec/nore", "rec/sub", "", "rec/nore:", "ls: nore: Recursion Denied", "",
                                 "rec/sub:", "rec/deeper", "rec/" + MARK, "", "rec/sub/deeper:", "rec/d1"])

    def test_a_deep_tree_and_link_loops_end(self):
        rel = "deep"
        self.mkdir(rel)
        self.put("deep/" + MARK)
        for _ in range(80):
            rel += "/d"
            self.mkdir(rel)
        os.symlink("..", os.path.join(self.root, "deep/d/up"))
        os.symlink(".", os.path.join(self.root, "deep/self"))
        self.start()
        c = self.client()
        data, end = c.listing("LIST -lRN deep")
        self.assertEqual(end, b"226 Transfer complete.\r\n")
        lines = lines_of(data)
        headings = [line for line in lines if line.endswith(":")]
        self.assertEqual(lines[lines.index("deep/self:") + 1], "ls: self: Recursion Denied")
        self.assertEqual(lines[lines.index("deep/d/up:") + 1], "ls: up: Recursion Denied")
        deepest = max(headings, key=len)
        self.assertEqual(lines[lines.index(deepest) + 1], "ls: d: Recursion Denied")
        self.assertLess(deepest.count("/d"), 80)
        self.assertLess(len(lines), 1000)
        self.assertEqual(c.cmd("NOOP")[:3], b"200")


class StatFlowControl(ListingSite):
    entries, count = 20000, 60

    def rss_kb(self):
        with open(f"/proc/{self.site.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def test_stats_to_a_client_that_does_not_read_hold_no_memory(self):
        big = self.mkdir("big")
        for i in range(self.entries):
            open(os.path.join(big, f"f{i:05}"), "w").close()
        self.start()
        c = self.client()
        base = self.rss_kb()
        count = self.count
        c.sock.sendall(b"STAT -l big\r\n" * count + b"NOOP\r\n")
        peak, deadline = base, time.time() + 4
        while time.time() < deadline and peak - base < 40000:
            peak = max(peak, self.rss_kb())
            time.sleep(0.05)
        self.assertLess(peak - base, 16000, "kB of memory held for a client that does not read")
        # Once the client reads, every reply comes whole and in order.
        data = bytearray(c.buf)
        c.sock.settimeout(30)
        while not re.search(rb"\r\n200 [^\r\n]*\r\n$", data[-100:]):
            chunk = c.sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        replies = data.decode().split("213 End of status\r\n")
        self.assertEqual(len(replies), count + 1)
        for r in replies[:-1]:
            lines = r.split("\r\n")
            self.assertEqual(lines[0], "213-Status of big/:")
            self.assertEqual(sum(1 for line in lines if line.startswith(" -rw-r--r--")), self.entries)
        self.assertEqual(replies[-1][:4], "200 ")


class OutsideTheRoot(ListingSite):
    def test_nothing_outside_the_root_shows(self):
        outside = self.site.path("outside.bin")
        with open(outside, "wb") as f:
            f.write(b"y" * 12345)
        os.utime(outside, (OLD, OLD))
        self.mkdir("l", mtime=OLD)
        self.put("l/inside", 777, mtime=OLD)
        links = {"out": outside, "slash": "/", "up": "../..", "in": "inside", "in2": "../l/inside"}
        for name, target in links.items():
            os.symlink(target, os.path.join(self.root, "l", name))
        os.utime(self.site.dir, (OLD + 86400, OLD + 86400))  # the root's real parent
        os.utime(self.root, (OLD, OLD))
        self.start()
        c = self.client()
        data, end = c.listing("LIST -lla l")
        self.assertEqual(end, b"226 Transfer complete.\r\n")
        lines = {line.rsplit(" ", 1)[1]: line for line in lines_of(data)}
        for name, target in links.items():
            with self.subTest(link=name):
                line = lines["l/" + name]
                if target.startswith("in") or target.startswith("../l"):
                    self.assertTrue(line.startswith("-rw-r--r--"), line)  # inside: the target, as before
                    self.assertIn(" 777 Feb  3  2001 ", line)
                else:
                    self.assertTrue(line.startswith("lrwxrwxrwx"), line)  # outside: the link itself
                    self.assertRegex(line, rf" {len(target)} \w+ [ \d]\d ")
        # ".." of the root is the root itself.
        data, _ = c.listing("LIST -la /")
        tops = [line for line in lines_of(data) if line.split(" ")[-1] in ("/.", "/..")]
        self.assertEqual(len(tops), 2, data)
        self.assertEqual(tops[0].rsplit(" ", 1)[0], tops[1].rsplit(" ", 1)[0])
        self.assertIn(" Feb  3  2001 ", tops[1])
        self.assertEqual(c.cmd("NOOP")[:3], b"200")


class GroupDirectories(ListingSite):
    extra = 'grouppath = "@ROOT@/groups";\n'

    @unittest.skipUnless("list_access_setup" in open(os.path.join(
        os.environ.get("DAVADEZU_SRC", os.path.join(os.path.dirname(__file__), "..", "..")), "src", "main.cpp")).read(),
        "start-up does not hand the listing helpers the root and grouppath yet (list_access_setup in "
        "main_dirlist_start)")
    def test_recursion_skips_other_groups_directories(self):
        for g in ("staff", "other"):
            self.mkdir("groups/" + g)
            self.put(f"groups/{g}/{MARK}-{g}")
        self.mkdir("pub")
        os.symlink(os.path.join(self.root, "groups/other"), os.path.join(self.root, "pub/to_other"))
        self.start()
        c = self.client("alice")
        data, _ = c.listing("LIST -lRN /")
        text = data.decode("latin-1")
        self.assertIn(f"{MARK}-staff", text)
        self.assertNotIn(f"{MARK}-other", text)
        self.assertNotIn("groups/other:", text)
        self.assertIn("/groups:\r\n", text)
        self.assertRegex(text, r"\r\n\S+\s+\d+ \S+\s+\S+\s+\d+ .{12} /other\r\n")  # still listed as an entry


class HostileNames(ListingSite):
    NAMES = [":END", ":0 -list follows", ":2 No such file", ":x", ">x", "1 stop", "2 0 x", "2 start", "@CP!", "F x",
             "213 End of status", "-rw-r--r-- 1 a b 1 Jan  1  2000 fake", "cr\rhere", MARK]

    def test_names_are_only_names(self):
        self.mkdir("evil")
        for name in self.NAMES:
            self.put("evil/" + name)
        self.put("victim")
        # A name that would end the STAT relay and run a command if it came through raw.
        self.put("evil/:END\nDELE victim")
        self.start()
        c = self.client()
        r = c.cmd("STAT -1N evil")
        shown = sorted(n.replace("\r", "?").replace("\n", "?") for n in self.NAMES + [":END\nDELE victim"])
        want = b"213-Status of evil/:\r\n" + b"".join(
            b" " + n.encode() + b"\r\n" for n in shown) + \
            b"213 End of status\r\n"
        self.assertEqual(r, want)
        self.assertEqual(c.cmd("NOOP")[:4], b"200 ")  # the session answers in step: nothing ran
        self.assertTrue(os.path.exists(os.path.join(self.root, "victim")))
        r = c.cmd("STAT -lN evil").decode("latin-1").split("\r\n")
        self.assertEqual(len(r), len(shown) + 3)
        for line, name in zip(r[1:-2], shown):
            self.assertTrue(line.endswith(" " + name), (line, name))
        # Over the data connection the names arrive as they are, line ends aside.
        data, _ = c.listing("NLST -N evil")
        self.assertEqual(lines_of(data), ["evil/" + n for n in shown])
        # And the next listing of the session is its own.
        data, _ = c.listing("NLST -N /")
        self.assertEqual(lines_of(data), ["/evil", "/victim"])


class LeftBehind(unittest.TestCase):
    """Helper directories of servers that were killed with their helpers."""

    def fake(self, unique, lock=None, age=0):
        """A helper directory with a listing file; lock: None (no lock file), "free" or "held"."""
        d = "/tmp/.dirlist." + unique
        os.makedirs(os.path.join(d, "0"))
        os.makedirs(os.path.join(d, "1"))
        with open(os.path.join(d, "0", "AbCdEfGh"), "w") as f:
            f.write("listing\n")
        self.addCleanup(shutil.rmtree, d, True)
        if lock:
            fd = os.open(os.path.join(d, "lock"), os.O_RDWR | os.O_CREAT, 0o600)
            self.addCleanup(os.close, fd)
            if lock == "held":
                fcntl.flock(fd, fcntl.LOCK_EX)
        if age:
            os.utime(d, (time.time() - age, time.time() - age))
        return d

    def test_a_starting_server_removes_only_directories_nobody_holds(self):
        stale = self.fake("Zfree001", "free")
        old = self.fake("Zold0001", age=3600)
        live = self.fake("Zheld001", "held")
        young = self.fake("Zyoung01")
        with Site() as running:
            before = set(glob.glob("/tmp/.dirlist.*"))
            running.start()
            mine = set(glob.glob("/tmp/.dirlist.*")) - before
            self.assertEqual(len(mine), 1, mine)  # one helper: one directory, made now
            self.assertFalse(os.path.exists(stale))
            self.assertFalse(os.path.exists(old))
            self.assertTrue(os.path.exists(live))
            self.assertTrue(os.path.exists(young))
            # A second server leaves the first one's directory alone.
            with Site() as second:
                second.start()
                self.assertTrue(all(os.path.isdir(d) for d in mine))
                self.assertEqual(second.stop(), 0)
            self.assertEqual(running.stop(), 0)
            self.assertFalse(any(os.path.exists(d) for d in mine))


class HelperEnds(ListingSite):
    helpers = 2

    def start_with_big(self, count):
        """The server on a site whose directory big holds count files; a client."""
        self.mkdir("big")
        for i in range(count):
            self.put(f"big/{MARK}-{i:03d}")
        self.start()
        return self.client()

    def stalled_listing(self, c, request):
        """The helpers stopped, then a LIST of big that the server hands to one
        of them as its request-th; the helpers and the data socket."""
        pids = self.helper_pids()
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        data_sock = c.pasv()
        c.sock.sendall(b"LIST -l big\r\n")
        self.wait_for_listing_request(request)
        return pids, data_sock

    def test_a_session_that_ends_during_its_listing(self):
        c = self.start_with_big(20)
        pids, data_sock = self.stalled_listing(c, 1)
        c.close()
        data_sock.close()
        self.clients.remove(c)
        time.sleep(0.3)
        d = self.client()  # new connections may take the records of the old ones
        d_data = d.pasv()
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
        time.sleep(0.5)
        d_data.close()
        self.assertIsNone(self.site.proc.poll())
        data, end = self.client().listing("NLST big")
        self.assertEqual(len(lines_of(data)), 20)

    def test_a_helper_killed_mid_listing_fails_the_listing_at_once(self):
        c = self.start_with_big(50)
        data, _ = c.listing("NLST big")
        self.assertEqual(len(lines_of(data)), 50)
        pids, data_sock = self.stalled_listing(c, 2)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        c.sock.settimeout(5)
        self.assertEqual(c.reply(), b"505 Input/output error\r\n")
        data_sock.close()
        # Whichever helper's end the server has seen, STAT is answered; once
        # it has seen both, new helpers serve in their place.
        self.assertIn(c.cmd("STAT big").rsplit(b"\r\n", 2)[-2], (b"213 No status of big possible.", b"213 End of status"))
        time.sleep(0.3)
        self.assertTrue(c.cmd("STAT big").endswith(b"213 End of status\r\n"))
        data, _ = c.listing("NLST big")
        self.assertEqual(len(lines_of(data)), 50)
        self.assertEqual(self.site.stdout().count("a listing helper ended: a new one started"), 2)


if __name__ == "__main__":
    unittest.main()
