#!/usr/bin/env python3
"""Time from the last 226 reply to the last TEST line for a release of 50 files of 20 MiB: how far
the upload tests trail the uploads. Each file is tested by a check program that reads it with md5sum."""
import argparse
import ftplib
import io
import os
import subprocess
import tempfile
import time

from check_latency import HERE, free_port, write_conf


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--files", type=int, default=50)
    ap.add_argument("--mib", type=int, default=20)
    a = ap.parse_args()
    binary = os.path.join(a.build, "davadezu")
    with tempfile.TemporaryDirectory(prefix="davadezu-bench-") as d:
        os.makedirs(os.path.join(d, "site", "rel"))
        with open(os.path.join(d, "reader.sh"), "w") as f:
            f.write('#!/bin/sh\nmd5sum "$1" >/dev/null\n')
        os.chmod(os.path.join(d, "reader.sh"), 0o755)
        os.chmod(d, 0o755)
        port = free_port()
        write_conf(d, port)
        with open(os.path.join(d, "davadezu.conf"), "a") as f:
            f.write('logxfer = "xfer.log";\nuploadlimit = 5;\n')
        subprocess.run([binary, "-a"], cwd=d, input="bench\nsecret\n0\n0\nn\n", text=True, check=True,
                       capture_output=True)
        out = open(os.path.join(d, "out.txt"), "w")
        proc = subprocess.Popen([binary, "-v"], cwd=d, stdout=out, stderr=subprocess.STDOUT)
        try:
            time.sleep(0.5)
            f = ftplib.FTP()
            f.connect("127.0.0.1", port, timeout=60)
            f.login("bench", "secret")
            f.voidcmd("TYPE I")
            data = os.urandom(a.mib << 20)
            start = time.perf_counter()
            for i in range(a.files):
                f.storbinary(f"STOR /rel/f{i:02}.zip", io.BytesIO(data))
            last_226 = time.perf_counter()
            log = os.path.join(d, "xfer.log")
            while True:
                with open(log) as x:
                    if x.read().count("TEST bench GOOD") >= a.files:
                        break
                time.sleep(0.005)
            last_test = time.perf_counter()
            f.quit()
        finally:
            proc.terminate()
            proc.wait()
    print(f"| release of {a.files} x {a.mib} MiB | uploads s | last 226 to last TEST line s |")
    print("|---|---|---|")
    print(f"| md5sum check program | {last_226 - start:.2f} | {last_test - last_226:.3f} |")


if __name__ == "__main__":
    main()
