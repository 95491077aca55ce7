#!/bin/sh
# What a user might write instead of facematch: base64 into the side files,
# curl for the token, jq to build the body (in the program's layout) and to
# read the reply, curl to POST it.
set -eu
host=$FACEMATCH_HOST
base64 -- "$1" > "$1_base64"
base64 -- "$2" > "$2_base64"
token=$(curl -sS "https://$host/oauth/2.0/token?grant_type=client_credentials&client_id=$FACEMATCH_AK&client_secret=$FACEMATCH_SK" |
        jq -r '.access_token // ""')
reply=$(jq -nj --rawfile a "$1_base64" --rawfile b "$2_base64" \
        '"[{\n\t\t\"image\":\t\($a | tojson),\n\t\t\"image_type\":\t\"BASE64\"\n\t}, {\n\t\t\"image\":\t\($b | tojson),\n\t\t\"image_type\":\t\"BASE64\"\n\t}]"' |
        curl -sS -H 'Content-Type:application/json;charset=UTF-8' --data-binary @- \
             "https://$host/rest/2.0/face/v3/match?access_token=$token")
printf 'data:%s\n' "$(printf '%s' "$reply" | jq --tab .)"
if printf '%s' "$reply" | jq -e '(tostring | contains("SUCCESS")) and ((.result.score // 0) > 90)' >/dev/null; then
    echo 相似
    exit 1
fi
echo 不相似
