#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts a THROWAWAY one-node Ceph cluster with an S3 gateway for the push
# tests (the push test program starts it before its first case):
#   start.sh <state-dir> <cert-dir> <s3-port> <site-port> <bucket> [prefix]
# One monitor, one OSD on the in-memory object store, pools of size 1, no
# cephx, and radosgw with two TLS front ends on 127.0.0.1, or on the address
# KORVANE_S3_ADDRESS names (certificate server.pem from make-ca.sh in
# <cert-dir>, which must then be valid for that address):
#   <s3-port>    the S3 API, path-style (https://<address>:<s3-port>/<bucket>/...)
#   <site-port>  the same objects with /<bucket>[/<prefix>] mapped to the root,
#                as a CDN maps an origin to its own domain
# Two S3 users with fresh random key pairs and the bucket are made; anonymous
# reads of the bucket's objects are allowed by a bucket policy. The cluster
# lives in a new temporary folder; <state-dir> receives:
#   credentials   an AWS shared credentials file: profile "korvane-test" (the
#                 bucket's owner) and "korvane-writer" (may only get and put
#                 its objects)
#   endpoint      https://<address>:<s3-port>
#   site          https://<address>:<site-port>
#   bucket, prefix, cluster (the temporary folder), ceph.conf
# stop.sh <state-dir> stops everything and removes the folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=${1:?usage: start.sh <state-dir> <cert-dir> <s3-port> <site-port> <bucket> [prefix]}
certs=${2:?usage}
s3_port=${3:?usage}
site_port=${4:?usage}
bucket=${5:?usage}
prefix=${6:-}
mon_port=${KORVANE_S3_MON_PORT:-16789}
addr=${KORVANE_S3_ADDRESS:-127.0.0.1}

"$here/stop.sh" "$state" || true
mkdir -p "$state"
state=$(cd "$state" && pwd)
bash "$here/../https_server/make-ca.sh" "$certs"
certs=$(cd "$certs" && pwd)

cluster=$(mktemp -d "${TMPDIR:-/tmp}/korvane-s3.XXXXXX")
echo "$cluster" >"$state/cluster"
conf=$cluster/ceph.conf
fsid=$(cat /proc/sys/kernel/random/uuid)
site_prefix=/$bucket${prefix:+/$prefix}

fail() {
  echo "S3 test server failed to start: $*" >&2
  for f in "$cluster"/log/*.log "$cluster"/*.out; do
    [[ -s $f ]] || continue
    echo "--- $f (last lines)" >&2
    tail -n 30 "$f" >&2
  done
  exit 1
}

mkdir -p "$cluster"/{mon,osd,run,log}
cat >"$conf" <<CONF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
public network = 127.0.0.0/8
auth cluster required = none
auth service required = none
auth client required = none
run dir = $cluster/run
admin socket = $cluster/run/\$name.asok
pid file = $cluster/run/\$name.pid
log file = $cluster/log/\$name.log
mon data = $cluster/mon/\$name
osd data = $cluster/osd/\$name
osd objectstore = memstore
memstore device bytes = 2147483648
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
paxos propose interval = 0.05
osd journal size = 16
ms bind msgr1 = false
debug ms = 0
debug mon = 0
debug osd = 0
debug rgw = 1

[client.rgw]
auth client required = none
ms mon client mode = crc
rgw frontends = beast ssl_endpoint=$addr:$s3_port ssl_certificate=$certs/server.pem ssl_private_key=$certs/server.key, beast ssl_endpoint=$addr:$site_port ssl_certificate=$certs/server.pem ssl_private_key=$certs/server.key prefix=$site_prefix
rgw dns name =
rgw thread pool size = 32
rgw enable usage log = false
rgw data = $cluster/rgw
CONF
cp "$conf" "$state/ceph.conf"
ceph_cmd() { timeout 60 ceph -c "$conf" "$@"; }

monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$cluster/monmap" >"$cluster/monmaptool.out" 2>&1 ||
  fail "monmaptool"
ceph-mon -c "$conf" -i a --mkfs --monmap "$cluster/monmap" >"$cluster/mon-mkfs.out" 2>&1 || fail "ceph-mon --mkfs"
ceph-mon -c "$conf" -i a >"$cluster/mon.out" 2>&1 || fail "ceph-mon"

osd_uuid=$(cat /proc/sys/kernel/random/uuid)
osd_id=$(ceph_cmd osd new "$osd_uuid" 2>"$cluster/osd-new.out") || fail "ceph osd new"
mkdir -p "$cluster/osd/osd.$osd_id"
ceph-osd -c "$conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" >"$cluster/osd-mkfs.out" 2>&1 || fail "ceph-osd --mkfs"
ceph-osd -c "$conf" -i "$osd_id" >"$cluster/osd.out" 2>&1 || fail "ceph-osd"

mkdir -p "$cluster/rgw"
radosgw -c "$conf" -n client.rgw >"$cluster/rgw.out" 2>&1 || fail "radosgw"

# The gateway answers once its pools exist and its front ends listen.
up=0
for _ in $(seq 1 600); do
  if curl -s -o /dev/null --cacert "$certs/ca.pem" "https://$addr:$s3_port/"; then up=1; break; fi
  sleep 0.1
done
[[ $up == 1 ]] || fail "the gateway did not answer on $addr:$s3_port"

new_user() {  # new_user <uid> <profile>: a fresh key pair, appended to the credentials file
  local access secret
  access=$(head -c 15 /dev/urandom | base32 | tr -d '=')
  secret=$(head -c 30 /dev/urandom | base64 | tr -d '=+/')
  timeout 60 radosgw-admin -c "$conf" -n client.rgw --admin-socket "$cluster/run/admin.asok" user create \
    --uid "$1" --display-name "$1" --access-key "$access" --secret-key "$secret" >>"$cluster/user.out" 2>&1 ||
    fail "radosgw-admin user create $1"
  (umask 077 && printf '[%s]\naws_access_key_id = %s\naws_secret_access_key = %s\n\n' "$2" "$access" "$secret" \
    >>"$state/credentials")
  # The last one made owns the bucket: curl reads its key pair from a file, not its command line.
  (umask 077 && printf 'user = "%s:%s"\n' "$access" "$secret" >"$cluster/curl.cfg")
}
rm -f "$state/credentials"
# A writer that may only read and write objects (no listing), as a CI key often is.
new_user korvane-writer korvane-writer
# The bucket's owner.
new_user korvane-test korvane-test

s3() {  # s3 <method> <path> [curl options...]
  local method=$1 path=$2
  shift 2
  curl -sS --fail-with-body -K "$cluster/curl.cfg" --aws-sigv4 "aws:amz:us-east-1:s3" --cacert "$certs/ca.pem" \
    -X "$method" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@" "https://$addr:$s3_port$path"
}
s3 PUT "/$bucket" -H "Content-Length: 0" >"$cluster/bucket.out" 2>&1 || fail "creating bucket $bucket"
cat >"$cluster/policy.json" <<POLICY
{"Version":"2012-10-17","Statement":[{"Sid":"PublicRead","Effect":"Allow","Principal":"*",
"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::$bucket/*"]},
{"Sid":"Writer","Effect":"Allow","Principal":{"AWS":["arn:aws:iam:::user/korvane-writer"]},
"Action":["s3:PutObject","s3:GetObject"],"Resource":["arn:aws:s3:::$bucket/*"]}]}
POLICY
s3 PUT "/$bucket?policy=" --data-binary "@$cluster/policy.json" >"$cluster/policy.out" 2>&1 ||
  fail "setting the policy of bucket $bucket"

echo "https://$addr:$s3_port" >"$state/endpoint"
echo "https://$addr:$site_port" >"$state/site"
echo "$bucket" >"$state/bucket"
echo "$prefix" >"$state/prefix"
echo "S3 test server: https://$addr:$s3_port (bucket $bucket), site https://$addr:$site_port -> $site_prefix"
