#!/usr/bin/env python3
"""4 KiB download latency of the server with and without a 1 GiB upload test running. The test is
a check program that reads the file with md5sum over and over, started from the rescan file, so the
server's own loop is measured while the tester works. Target: within 10%."""
import argparse
import ftplib
import io
import os
import socket
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_conf(d, port):
    root = os.path.join(d, "site")
    with open(os.path.join(d, "davadezu.conf"), "w") as f:
        f.write(f'port = {port};\nbindif = "127.0.0.1";\nuserfile = "users.dat";\nquotafile = "quota.dat";\n'
                f'groupfile = "groups.dat";\nusechroot = "{root}";\nusesoftchroot = 1;\nusesetuid = 0;\n'
                "useident = 0;\nloginlimit = 5;\ndownloadlimit = 5;\nusercredits = 0;\n"
                'section { path = "/"; filecheck = on; ratio = 0; };\n'
                'filecheck { ext = "*.bin"; prog = "FREE"; };\n'
                f'filecheck {{ ext = "*.zip"; prog = "{os.path.join(d, "reader.sh")}"; }};\n')


def run_site(binary, d, rescan):
    port = free_port()
    root = os.path.join(d, "site")
    write_conf(d, port)
    if rescan:
        with open(os.path.join(d, ".check-rescan.txt"), "w") as f:
            f.write(f"<rescan>,0,0,{os.path.join(root, 'big.zip')}\n")
    out = open(os.path.join(d, "out.txt"), "w")
    proc = subprocess.Popen([binary, "-v"], cwd=d, stdout=out, stderr=subprocess.STDOUT)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, port


def latencies(port, count):
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=20)
    f.login("bench", "secret")
    f.voidcmd("TYPE I")
    times = []
    for _ in range(count):
        buf = io.BytesIO()
        start = time.perf_counter()
        f.retrbinary("RETR small.bin", buf.write)
        times.append(time.perf_counter() - start)
    f.quit()
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--count", type=int, default=300)
    a = ap.parse_args()
    binary = os.path.join(a.build, "davadezu")
    with tempfile.TemporaryDirectory(prefix="davadezu-bench-") as d:
        root = os.path.join(d, "site")
        os.makedirs(root)
        with open(os.path.join(d, "reader.sh"), "w") as f:
            f.write('#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10; do md5sum "$1" >/dev/null; done\n')
        os.chmod(os.path.join(d, "reader.sh"), 0o755)
        os.chmod(d, 0o755)
        with open(os.path.join(root, "small.bin"), "wb") as f:
            f.write(os.urandom(4096))
        with open(os.path.join(root, "big.zip"), "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(a.mib):
                f.write(block)
        write_conf(d, free_port())  # the configuration must exist before the account is added
        subprocess.run([binary, "-a"], cwd=d, input="bench\nsecret\n0\n0\nn\n", text=True, check=True,
                       capture_output=True, env=dict(os.environ))
        rows = []
        for rescan in (False, True):
            proc, port = run_site(binary, d, rescan)
            try:
                if rescan:
                    time.sleep(0.5)  # the test has started
                t = latencies(port, a.count)
            finally:
                proc.terminate()
                proc.wait()
            rows.append(statistics.median(t) * 1000)
    print("| 4 KiB RETR latency, median ms | without a test | with a 1 GiB test running | ratio (target <= 1.10) |")
    print("|---|---|---|---|")
    print(f"| {a.count} downloads | {rows[0]:.2f} | {rows[1]:.2f} | {rows[1] / rows[0]:.2f} |")


if __name__ == "__main__":
    main()
