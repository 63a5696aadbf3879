#!/bin/bash
# Debian's nginx, configured with exactly the README's server block (only its
# two ports changed), in front of murla on loopback: the answers through nginx
# equal the direct ones, and murla's access log names the client that nginx
# forwards when nginx is a trusted proxy, and nginx itself when it is not.
set -euo pipefail
source_dir=$1
murla=$2
source "$(dirname "$0")/common.sh"

# The README quotes the shipped server block; both must say the same.
awk '/^## /{ inside = ($0 == "## Behind a reverse proxy") }
     inside && /^```nginx$/ { block = 1; next }
     block && /^```$/ { exit }
     block' "$source_dir/README.md" >"$scratch/readme-block.conf"
[[ -s $scratch/readme-block.conf ]] || fail "README.md has no nginx block under \"Behind a reverse proxy\""
diff -u "$source_dir/packaging/nginx-murla.conf" "$scratch/readme-block.conf" ||
    fail "the README's server block differs from packaging/nginx-murla.conf"

# start_stack TRUSTED_PROXIES: murla on a free port with that setting (empty:
# unset), and nginx on another, in front of it. Sets murla_port, nginx_port
# and murla_log (murla's standard output, the access log).
start_stack() {
    local trusted=$1 dir
    dir=$(mktemp -d "$scratch/stack.XXXXXX")
    murla_port=$(free_port)
    nginx_port=$(free_port)
    murla_log=$dir/murla.out

    mkdir "$dir/work"
    write_valid_token "$dir/work"
    local vars=("${murla_vars[@]}" PORT="$murla_port")
    [[ -z $trusted ]] || vars+=(TRUSTED_PROXIES="$trusted")
    (cd "$dir/work" && exec env -i "${vars[@]}" "$murla" >"$murla_log" 2>"$dir/murla.err") &
    track $!
    wait_until 60 file_has "$dir/murla.err" "Murla is ready to go!" ||
        fail "murla is not ready: $(cat "$dir/murla.err")"

    sed -e "s/^    listen 80;\$/    listen $nginx_port;/" \
        -e "s|http://127.0.0.1:8080;\$|http://127.0.0.1:$murla_port;|" \
        "$scratch/readme-block.conf" >"$dir/murla.conf"
    (($(diff "$scratch/readme-block.conf" "$dir/murla.conf" | grep -c '^>') == 2)) ||
        fail "the server block no longer has the listen and proxy_pass lines this test changes"

    # A foreground, single-process nginx that keeps everything in $dir.
    cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 64; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    include $dir/murla.conf;
}
CONF
    nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" -t -q ||
        fail "nginx rejects the configuration: $(cat "$dir/error.log")"
    nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" &
    track $!
    wait_until 60 curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/" ||
        fail "nginx does not answer: $(cat "$dir/error.log")"
}

# answer URL: status, the headers that belong to the answer itself, and body.
answer() {
    curl -sS -D "$scratch/head" -o "$scratch/body" -w '%{http_code}\n' "$1"
    grep -iE '^(content-type|location):' "$scratch/head" | tr -d '\r' | tr '[:upper:]' '[:lower:]' | sort
    cat "$scratch/body"
}

# logged_client EXPECTED CURL_ARGS...: the access-log line of this one request
# names EXPECTED as the client.
logged_client() {
    local expected=$1 before line address
    shift
    before=$(wc -l <"$murla_log")
    curl -fsS -o /dev/null "$@"
    wait_until 60 eval '(($(wc -l <"$murla_log") > before))' || fail "no access-log line for: $*"
    line=$(sed -n "$((before + 1))p" "$murla_log")
    address=$(awk -F ' [|] ' '{ print $4 }' <<<"$line")
    [[ $address == "$expected" ]] || fail "for curl $*: logged client '$address', expected '$expected' in: $line"
}

direct() { echo "http://127.0.0.1:$murla_port$1"; }
proxied() { echo "http://127.0.0.1:$nginx_port$1"; }

start_stack ""
for path in / /api/token '/api/token?x=1' /api/token/ /missing; do
    answer "$(direct "$path")" >"$scratch/direct"
    answer "$(proxied "$path")" >"$scratch/proxied"
    diff -u "$scratch/direct" "$scratch/proxied" || fail "GET $path differs through nginx"
done
grep -qF '"Token":"stored-token"' <(answer "$(proxied /api/token)") || fail "no token through nginx"

# Loopback is trusted by default: nginx's X-Real-Ip names the client it saw,
# whatever the client claimed itself. The client comes from 127.0.0.2 to make
# it differ from nginx's own address, 127.0.0.1.
logged_client 127.0.0.1 "$(direct /api/token)"
logged_client 203.0.113.7 -H 'X-Forwarded-For: 203.0.113.7' "$(direct /api/token)"
logged_client 127.0.0.2 --interface 127.0.0.2 "$(proxied /api/token)"
logged_client 127.0.0.2 --interface 127.0.0.2 -H 'X-Real-Ip: 198.51.100.9' \
    -H 'X-Forwarded-For: 203.0.113.7' "$(proxied /api/token)"

# With loopback not trusted, forwarded headers are ignored: the log names the
# peer, which is nginx, or the direct client.
start_stack 10.0.0.0/8
logged_client 127.0.0.1 --interface 127.0.0.2 "$(proxied /api/token)"
logged_client 127.0.0.1 -H 'X-Forwarded-For: 203.0.113.7' "$(direct /api/token)"
logged_client 127.0.0.2 --interface 127.0.0.2 -H 'X-Real-Ip: 198.51.100.9' "$(direct /api/token)"
echo "nginx proxy checks passed"
