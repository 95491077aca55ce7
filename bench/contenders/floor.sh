#!/bin/sh
# The floor: only the work no implementation can skip. base64 writes both
# side files, then curl fetches the token (not read) and POSTs a body that
# was prepared beforehand ($FLOOR_BODY), with the token the stand-in issues.
set -eu
host=$FACEMATCH_HOST
base64 -- "$1" > "$1_base64"
base64 -- "$2" > "$2_base64"
curl -sS -o /dev/null "https://$host/oauth/2.0/token?grant_type=client_credentials&client_id=$FACEMATCH_AK&client_secret=$FACEMATCH_SK"
curl -sS -o /dev/null -H 'Content-Type:application/json;charset=UTF-8' --data-binary "@$FLOOR_BODY" \
     "https://$host/rest/2.0/face/v3/match?access_token=$FLOOR_TOKEN"
