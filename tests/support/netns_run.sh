#!/usr/bin/env bash
# Runs a command inside a private network and mount namespace (needs root), set up for tests that
# talk HTTP(S) to real servers under real host names:
#   - loopback up, plus the documentation address 198.51.100.7 on it, where test servers listen;
#   - a private /tmp;
#   - a fresh test CA bind-mounted over the system trust bundle, and a server certificate for the
#     test host names in $TARN_NETNS_DIR/server.{crt,key};
#   - /etc/hosts naming the test hosts (some on blocked addresses, to test the address guard).
# Nothing outside the namespace changes; it all goes away when the command ends.
set -euo pipefail
if [ -z "${TARN_NETNS_INSIDE:-}" ]; then
  exec unshare --net --mount env TARN_NETNS_INSIDE=1 "$0" "$@"
fi
ip link set lo up
ip addr add 198.51.100.7/32 dev lo
mount -t tmpfs tmpfs /tmp
dir=/tmp/tarn-netns
mkdir -p "$dir"
names=(releases.orvane.dev marketplace.orvane.dev files.example.test)
san=$(printf 'DNS:%s,' "${names[@]}")IP:198.51.100.7
(
  cd "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=tarn test CA" -keyout ca.key -out ca.crt
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=${names[0]}" -keyout server.key -out server.csr
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > ext.cnf
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext.cnf -out server.crt
) >/dev/null 2>&1
cat > "$dir/hosts" <<HOSTS
127.0.0.1 localhost
198.51.100.7 ${names[*]}
127.0.0.1 loopback.test
::1 loopback6.test
10.0.0.1 private.test
::ffff:127.0.0.1 mapped.test
HOSTS
mount --bind "$dir/hosts" /etc/hosts
mount --bind "$dir/ca.crt" /etc/ssl/certs/ca-certificates.crt
export TARN_NETNS_DIR="$dir"
exec "$@"
