#!/usr/bin/env python3
"""Checksum throughput of the upload tester against the system's tools on the same file in the
same run: CRC-32 against `crc32` (libarchive-zip-perl) and MD5 against `md5sum`. Target: at
least 1.0x each (our MiB/s divided by theirs)."""
import argparse
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def best(cmd, runs):
    t = 1e30
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        t = min(t, time.perf_counter() - start)
    return t


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--mib", type=int, default=1024, help="size of the test file (default 1 GiB)")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    ours = os.path.join(a.build, "bench", "bench_check")
    for tool in ("crc32", "md5sum"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing (crc32: apt-get install libarchive-zip-perl)")
    with tempfile.TemporaryDirectory(prefix="davadezu-bench-") as d:
        path = os.path.join(d, "big.bin")
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(a.mib):
                f.write(block)
        subprocess.run(["cat", path], check=True, stdout=subprocess.DEVNULL)  # into the page cache
        out = subprocess.run([ours, path, str(a.runs)], check=True, capture_output=True, text=True).stdout
        mine = dict((k, float(v)) for k, v in (line.split() for line in out.splitlines()))
        theirs = {"crc32": best(["crc32", path], a.runs), "md5": best(["md5sum", path], a.runs)}
    print(f"| checksum of {a.mib} MiB | davadezu tester MiB/s | system tool MiB/s | ratio (target >= 1.0) |")
    print("|---|---|---|---|")
    for k, tool in (("crc32", "crc32"), ("md5", "md5sum")):
        ms, ts = a.mib / mine[k], a.mib / theirs[k]
        print(f"| {k} vs {tool} | {ms:.0f} | {ts:.0f} | {ms / ts:.2f}x |")


if __name__ == "__main__":
    main()
