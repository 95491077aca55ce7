#!/usr/bin/python3
"""What a user might write instead of facematch, in Python with requests
(Debian's python3-requests, which trusts the system's CA bundle)."""

import json
import os
import subprocess
import sys
import urllib.parse

import requests


def getbase64(path):
    side = path + "_base64"
    with open(side, "wb") as out:
        subprocess.run(["base64", "--", path], stdout=out, check=False)
    with open(side, "rb") as f:
        return f.read().decode("latin-1")


def image(text):
    return '{\n\t\t"image":\t' + json.dumps(text) + ',\n\t\t"image_type":\t"BASE64"\n\t}'


def main():
    host = os.environ["FACEMATCH_HOST"]
    quote = urllib.parse.quote
    reply = requests.get(f"https://{host}/oauth/2.0/token?grant_type=client_credentials"
                         f"&client_id={quote(os.environ['FACEMATCH_AK'])}"
                         f"&client_secret={quote(os.environ['FACEMATCH_SK'])}")
    token = reply.json().get("access_token", "")
    body = "[" + image(getbase64(sys.argv[1])) + ", " + image(getbase64(sys.argv[2])) + "]"
    reply = requests.post(f"https://{host}/rest/2.0/face/v3/match?access_token={quote(token)}",
                          data=body.encode(), headers={"Content-Type": "application/json;charset=UTF-8"})
    try:
        result = reply.json()
    except ValueError:
        print("data:" + reply.text)
        result = None
    else:
        print("data:" + json.dumps(result, indent="\t", ensure_ascii=False))
    score = 0.0
    if isinstance(result, dict) and "SUCCESS" in json.dumps(result):
        score = (result.get("result") or {}).get("score", 0.0)
    if score > 90:
        print("相似")
        return 1
    print("不相似")
    return 0


if __name__ == "__main__":
    sys.exit(main())
