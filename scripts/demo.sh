#!/usr/bin/env bash
# Builds the server and starts it in the foreground on a ready demo site:
# port 2121 with a passive range, a soft root over a small demo tree with two
# sections, a self-signed TLS certificate, and one user "demo" whose password
# is made at random when the site is first set up and printed then (it is
# kept in build/demo-site/demo-password.txt). The site lives in build/demo-site.
set -eu
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
site=build/demo-site
if [ ! -f "$site/davadezu.conf" ]; then
  mkdir -p "$site/site/incoming" "$site/site/archive" "$site/site/groups"
  root=$(cd "$site/site" && pwd)
  cat > "$site/davadezu.conf" <<CONF
# Demo site: see README.md.
port = 2121;
userfile = "users.dat";
quotafile = "quota.dat";
groupfile = "groups.dat";
loguser = "user.log";
logxfer = "xfer.log";
logadmin = "admin.log";
usechroot = "$root";
usesoftchroot = on;
grouppath = "$root/groups";
data_pasv_start = 30000;
data_pasv_end = 30100;
tls_rsafile = "weft.pem";
userquotaratio = 3;
loginlimit = 5;
userquotadaily = 102400;
uploadlimit = 3;
downloadlimit = 3;
section = {
  path = "/incoming/*";
  name = "INCOMING";
  dupecheck = on;
  racestats = on;
};
section = {
  path = "/archive/*";
  name = "ARCHIVE";
  ratio = 0;
};
CONF
  echo "Welcome to the davadezu demo site." > "$site/site/.message"
  echo "A small file to download." > "$site/site/archive/readme.txt"
  # Uploads are written under the user's own id: let every user write in incoming.
  chmod 1777 "$site/site/incoming"
  pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | cut -c1-8)
  (umask 077 && echo "$pass" > "$site/demo-password.txt")
  (cd "$site" && printf 'demo\n%s\n*\n3\nn\n' "$pass" | ../davadezu -a >/dev/null)
  (cd "$site" && openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost" \
     -keyout key.pem -out cert.pem >/dev/null 2>&1 && cat cert.pem key.pem > weft.pem && rm -f key.pem cert.pem \
     && chmod 600 weft.pem) || echo "openssl not available: the demo runs without TLS"
fi
cd "$site"
echo "Starting davadezu on port 2121 (Ctrl-C stops it): user demo, password $(cat demo-password.txt)"
exec ../davadezu -v
