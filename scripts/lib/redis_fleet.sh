#!/usr/bin/env bash
# The Redis servers of the tests beyond the single one, on loopback, in one folder:
#   a primary with one replica and three sentinels (passwords on all of them);
#   a Cluster of three primaries with a replica each;
#   TLS-only servers with certificates made here: a good one, one for another host name and
#   one from an issuer the client does not trust.
#   redis_fleet.sh start DIR [OWNER]  starts them (a few seconds) and writes DIR/env with the
#                              exports the tests read; fails, stopping what it started, after
#                              20 s. With OWNER (a process id) they are also stopped as soon as
#                              that process is gone, however it ended.
#   redis_fleet.sh stop DIR    stops every server started in DIR and removes DIR
set -euo pipefail

MASTER_NAME=kwil-primary

stop() {
  local dir=$1 pid
  for f in "$dir"/*.pid; do
    [ -f "$f" ] || continue
    pid="$(cat "$f" 2>/dev/null || true)"
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}

free_port() {
  local p
  # Below 45000: a Cluster node also listens on its port + 10000.
  for p in $(shuf -i 20000-45000 -n 100); do
    if ! (echo >"/dev/tcp/127.0.0.1/$p") 2>/dev/null && ! grep -qx "$p" "$DIR/ports" 2>/dev/null; then
      echo "$p" >>"$DIR/ports"
      echo "$p"
      return
    fi
  done
  echo "no free port found" >&2
  return 1
}

# redis NAME PORT ARGS...: a daemonized redis-server whose files are DIR/NAME.*
redis() {
  local name=$1 port=$2
  shift 2
  mkdir -p "$DIR/$name"
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --daemonize yes \
    --dir "$DIR/$name" --pidfile "$DIR/$name.pid" --logfile "$DIR/$name.log" \
    --repl-diskless-sync-delay 0 "$@"
}

# until_true WHAT CMD...: runs CMD until it succeeds, failing after the deadline.
until_true() {
  local what=$1
  shift
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS > DEADLINE)); then
      echo "redis_fleet: $what not ready in time" >&2
      tail -n 5 "$DIR"/*.log >&2 || true
      return 1
    fi
    sleep 0.05
  done
}

cli() { redis-cli --no-auth-warning "$@"; }

sentinel_knows_replica() {
  cli -p "$1" -a "$SENTINEL_PASS" sentinel replicas "$MASTER_NAME" | grep -qx 'ok'
}

cluster_ready() {
  local p
  for p in "${CLUSTER_PORTS[@]}"; do
    cli -p "$p" cluster info | grep -q 'cluster_state:ok' || return 1
    cli -p "$p" info replication | grep -qE 'role:master|master_link_status:up' || return 1
    # Every node's slot map must list every node: a client learns the map from whichever node
    # it asks, and a node lists a replica only once it has heard, by gossip, that the replica
    # has replicated something.
    [ "$(cli -p "$p" cluster slots | grep -cE '^[0-9a-f]{40}$')" -eq ${#CLUSTER_PORTS[@]} ] || return 1
  done
}

make_certs() {
  local c=$DIR/tls
  mkdir -p "$c"
  # ca: trusted by the tests; other-ca: not. EC keys: fast to make.
  for ca in ca other-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=kwil test $ca" -keyout "$c/$ca.key" -out "$c/$ca.crt" 2>/dev/null
  done
  # name signer sans
  for spec in "good ca IP:127.0.0.1,DNS:localhost" "wrong-host ca DNS:wrong.example" \
    "untrusted other-ca IP:127.0.0.1,DNS:localhost"; do
    set -- $spec
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
      -keyout "$c/$1.key" -out "$c/$1.csr" 2>/dev/null
    openssl x509 -req -in "$c/$1.csr" -CA "$c/$2.crt" -CAkey "$c/$2.key" -CAcreateserial -days 2 \
      -extfile <(printf 'subjectAltName=%s\n' "$3") -out "$c/$1.crt" 2>/dev/null
  done
}

start() {
  DIR=$1
  mkdir -p "$DIR"
  DEADLINE=$((SECONDS + 20))
  DATA_PASS="kwil-data-$RANDOM$RANDOM"
  SENTINEL_PASS="kwil-sentinel-$RANDOM$RANDOM"

  # Primary, replica and three sentinels. The sentinels' down-after is long: the shared
  # primary must never fail over under a loaded test run (failover tests have their own).
  local primary replica s sentinels=()
  primary="$(free_port)"
  replica="$(free_port)"
  redis primary "$primary" --requirepass "$DATA_PASS" --masterauth "$DATA_PASS"
  redis replica "$replica" --requirepass "$DATA_PASS" --masterauth "$DATA_PASS" --replicaof 127.0.0.1 "$primary"
  for i in 1 2 3; do
    s="$(free_port)"
    sentinels+=("127.0.0.1:$s")
    cat >"$DIR/sentinel$i.conf" <<EOF
bind 127.0.0.1
port $s
daemonize yes
pidfile $DIR/sentinel$i.pid
logfile $DIR/sentinel$i.log
dir $DIR
requirepass $SENTINEL_PASS
sentinel monitor $MASTER_NAME 127.0.0.1 $primary 2
sentinel auth-pass $MASTER_NAME $DATA_PASS
sentinel down-after-milliseconds $MASTER_NAME 60000
EOF
    redis-sentinel "$DIR/sentinel$i.conf"
  done

  # The Cluster's nodes.
  CLUSTER_PORTS=()
  for i in 1 2 3 4 5 6; do
    s="$(free_port)"
    CLUSTER_PORTS+=("$s")
    redis "cluster$i" "$s" --cluster-enabled yes --cluster-config-file nodes.conf --cluster-node-timeout 5000 \
      --repl-ping-replica-period 1
  done

  # TLS-only servers.
  make_certs
  local tls_good tls_wrong tls_untrusted
  tls_good="$(free_port)"
  tls_wrong="$(free_port)"
  tls_untrusted="$(free_port)"
  for spec in "good $tls_good" "wrong-host $tls_wrong" "untrusted $tls_untrusted"; do
    set -- $spec
    redis "tls-$1" 0 --tls-port "$2" --tls-cert-file "$DIR/tls/$1.crt" --tls-key-file "$DIR/tls/$1.key" \
      --tls-ca-cert-file "$DIR/tls/ca.crt" --tls-auth-clients no
  done

  local p addrs=()
  for p in "${CLUSTER_PORTS[@]}"; do
    until_true "cluster node $p" cli -p "$p" ping
    addrs+=("127.0.0.1:$p")
  done
  cli --cluster create "${addrs[@]}" --cluster-replicas 1 --cluster-yes >"$DIR/cluster-create.log" 2>&1 ||
    { cat "$DIR/cluster-create.log" >&2; return 1; }
  for s in "${sentinels[@]}"; do
    until_true "sentinel ${s#*:}" sentinel_knows_replica "${s#*:}"
  done
  until_true "cluster" cluster_ready
  for p in "$tls_good" "$tls_wrong" "$tls_untrusted"; do
    until_true "TLS server $p" cli --tls --insecure -p "$p" ping
  done

  local IFS=,
  cat >"$DIR/env" <<EOF
export KWIL_TEST_REDIS_SENTINELS="${sentinels[*]}"
export KWIL_TEST_REDIS_MASTER_NAME="$MASTER_NAME"
export KWIL_TEST_REDIS_SENTINEL_PASS="$SENTINEL_PASS"
export KWIL_TEST_REDIS_DATA_PASS="$DATA_PASS"
export KWIL_TEST_REDIS_CLUSTER="${addrs[*]}"
export KWIL_TEST_REDIS_TLS_ADDR="127.0.0.1:$tls_good"
export KWIL_TEST_REDIS_TLS_CA="$DIR/tls/ca.crt"
export KWIL_TEST_REDIS_TLS_WRONG_HOST_ADDR="127.0.0.1:$tls_wrong"
export KWIL_TEST_REDIS_TLS_UNTRUSTED_ADDR="127.0.0.1:$tls_untrusted"
EOF
}

case "${1:-}" in
  start)
    [ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 start DIR [OWNER]" >&2; exit 2; }
    start "$2" || { stop "$2"; exit 1; }
    if [ $# -eq 3 ]; then
      # A watchdog of its own session: it outlives a killed owner and then stops the servers.
      setsid bash -c 'while kill -0 "$1" 2>/dev/null && [ -d "$2" ]; do sleep 1; done; "$0" stop "$2"' \
        "$0" "$3" "$2" </dev/null >/dev/null 2>&1 &
    fi
    ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
    stop "$2"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
