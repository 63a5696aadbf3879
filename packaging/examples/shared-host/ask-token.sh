#!/bin/sh
# A client's request, as the user who makes it: ask-token.sh USER CREDENTIAL
# [tcp]. Prints the answer's body and then its status on a line of its own.
# Over the socket by default; with `tcp`, over loopback port 8080 (with
# MURLA_LISTEN_ADDRESS=127.0.0.1 in murla.env in place of the socket).
set -eu
user=$1
credential=$2
if [ "${3:-}" = tcp ]; then
    exec runuser -u "$user" -- curl -sS --noproxy '*' -w '\n%{http_code}\n' \
        "http://127.0.0.1:8080/api/token/$credential"
fi
exec runuser -u "$user" -- curl -sS -w '\n%{http_code}\n' \
    --unix-socket /run/murla/murla.sock "http://murla/api/token/$credential"
