#!/usr/bin/env bash
# Requests per second of http_bench_server against nginx serving the same ~40 KB table as a
# static file, side by side in one run: 200 answers, then 304 answers (If-None-Match), with
# keep-alive and 64 connections. On a shared machine compare the ratios, not the rates.
#
#   bench/http/wrk_vs_nginx.sh [BUILD_DIR] [SECONDS]
# Needs wrk and nginx (scripts/packages.txt, test part). nginx runs from a temporary folder
# with its own configuration on a loopback port, never the system's.
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
server_bin=$build/bench/http_bench_server
[[ -x $server_bin ]] || { echo "wrk_vs_nginx: build $server_bin first (target http_bench_server)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk_vs_nginx: wrk is not installed" >&2; exit 2; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx_bin ]] || { echo "wrk_vs_nginx: nginx is not installed" >&2; exit 2; }

tmp=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  exec 9>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/root/v1/config" "$tmp/logs"
"$server_bin" --write-body="$tmp/root/v1/config/items"
size=$(stat -c %s "$tmp/root/v1/config/items")
# nginx's workers run as another user: let them read the folder.
chmod 755 "$tmp" "$tmp/root" "$tmp/root/v1" "$tmp/root/v1/config"
chmod 644 "$tmp/root/v1/config/items"

# nginx on a loopback port picked at random, tried again elsewhere when taken.
start_nginx() {
cat > "$tmp/nginx.conf" <<CONF
worker_processes 2;
daemon off;
master_process on;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/root;
    location /v1/config/ { default_type application/json; etag on; add_header Cache-Control no-cache; }
  }
}
CONF
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" 2>>"$tmp/logs/start.log" &
nginx_pid=$!
}
# A port below the ephemeral range; nginx retries a taken port for a while before it gives up,
# so wait until it listens or says that it cannot.
for _ in 1 2 3 4 5; do
  nginx_port=$((20000 + RANDOM % 12000))
  : > "$tmp/logs/error.log"
  start_nginx
  for _ in $(seq 40); do
    grep -q 'bind()' "$tmp/logs/error.log" 2>/dev/null && break
    (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
    sleep 0.1
  done
  if grep -q 'bind()' "$tmp/logs/error.log" 2>/dev/null || ! kill -0 "$nginx_pid" 2>/dev/null; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
    continue
  fi
  break
done
[[ -n $nginx_pid ]] || { echo "wrk_vs_nginx: nginx did not start:" >&2; cat "$tmp/logs/"*.log >&2; exit 1; }

# Our server: two I/O threads, like nginx's two workers. Its standard input is a pipe held
# open by file descriptor 9; closing it stops the server.
mkfifo "$tmp/in"
"$server_bin" --threads=2 < "$tmp/in" > "$tmp/server.out" &
server_pid=$!
exec 9>"$tmp/in"
for _ in $(seq 50); do grep -q '^port' "$tmp/server.out" 2>/dev/null && break; sleep 0.1; done
our_port=$(awk '/^port/ {print $2}' "$tmp/server.out")
[[ -n $our_port ]] || { echo "wrk_vs_nginx: http_bench_server did not start" >&2; exit 1; }
sleep 0.5

# The ETag each server gives the table.
etag_of() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'HEAD /v1/config/items HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n' >&3
  tr -d '\r' <&3 | awk 'tolower($1) == "etag:" {print $2}'
  exec 3>&-
}
our_etag=$(etag_of "$our_port")
nginx_etag=$(etag_of "$nginx_port")

rps() {  # port status [header]: the rate; fails on error answers, or on bodies where 304s
  # were wanted (wrk counts only 4xx/5xx, so a 304 run is told apart by its bytes per answer)
  local args=(-t2 -c64 -d"${seconds}s") out
  [[ -n ${3:-} ]] && args+=(-H "$3")
  out=$(wrk "${args[@]}" "http://127.0.0.1:$1/v1/config/items")
  local per_answer
  per_answer=$(awk '/requests in/ {n = $1; b = $5; u = substr(b, length(b) - 1); b += 0
    if (u == "KB") b *= 1024; else if (u == "MB") b *= 1048576; else if (u == "GB") b *= 1073741824
    print int(b / n)}' <<<"$out")
  if grep -q Non-2xx <<<"$out" || { [[ $2 == 304 ]] && ((per_answer > 1000)); } ||
     { [[ $2 == 200 ]] && ((per_answer < size)); }; then
    echo "wrk_vs_nginx: port $1 did not answer $2 to every request:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

echo "table: $size bytes; our ETag $our_etag, nginx's $nginx_etag; wrk -t2 -c64 -d${seconds}s"
ours_200=$(rps "$our_port" 200); nginx_200=$(rps "$nginx_port" 200)
ours_304=$(rps "$our_port" 304 "If-None-Match: $our_etag"); nginx_304=$(rps "$nginx_port" 304 "If-None-Match: $nginx_etag")
# Once more in the other order, so that neither side always runs first.
nginx_200b=$(rps "$nginx_port" 200); ours_200b=$(rps "$our_port" 200)
nginx_304b=$(rps "$nginx_port" 304 "If-None-Match: $nginx_etag"); ours_304b=$(rps "$our_port" 304 "If-None-Match: $our_etag")
awk -v o1="$ours_200" -v o2="$ours_200b" -v n1="$nginx_200" -v n2="$nginx_200b" \
    -v p1="$ours_304" -v p2="$ours_304b" -v m1="$nginx_304" -v m2="$nginx_304b" 'BEGIN {
  o = (o1 + o2) / 2; n = (n1 + n2) / 2; p = (p1 + p2) / 2; m = (m1 + m2) / 2
  printf "200: ours %.0f req/s, nginx %.0f req/s, ratio %.2f\n", o, n, o / n
  printf "304: ours %.0f req/s, nginx %.0f req/s, ratio %.2f\n", p, m, p / m
}'
