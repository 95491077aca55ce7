#!/bin/sh
# The floor: only the work no implementation can skip. base64 writes both
# side files, then curl fetches the token (not read) and POSTs a body that
# was prepared beforehand ($FLOOR_BODY), with the token the stand-in issues.
# With --next: both requests in one curl run, so on one connection (when the
# server keeps it open), and no wait for a 100 Continue: the best a shell
# script can do.
set -eu
next=""
if [ "$1" = --next ]; then next=1; shift; fi
host=$FACEMATCH_HOST
base64 -- "$1" > "$1_base64"
base64 -- "$2" > "$2_base64"
token="https://$host/oauth/2.0/token?grant_type=client_credentials&client_id=$FACEMATCH_AK&client_secret=$FACEMATCH_SK"
match="https://$host/rest/2.0/face/v3/match?access_token=$FLOOR_TOKEN"
type='Content-Type:application/json;charset=UTF-8'
# With --next the token request and its options come first in the same run.
if [ -n "$next" ]; then
    set -- -sS -o /dev/null "$token" --next -H 'Expect:'
else
    curl -sS -o /dev/null "$token"
    set --
fi
curl "$@" -sS -o /dev/null -H "$type" --data-binary "@$FLOOR_BODY" "$match"
