#!/usr/bin/python3
"""OAuth 2.0 clients nobody on this project wrote, each with its documented
defaults for client credentials, against a running face service: each gets
a token, then compares photo pairs with it as its session sends it (a bearer
header), and is refused a token for a wrong secret.

usage: oauth-clients.py BASE_URL CA_FILE CLIENT_ID PAIR_DIR PAIR...
The secret comes in the environment (FACE_CLIENT_SECRET), never on the
command line. Each PAIR names PAIR_DIR/PAIR-1.jpg and PAIR_DIR/PAIR-2.jpg.
Prints one JSON object: per client, the token's type, how the comparisons
were authenticated, each pair's HTTP status and score, and what the client
made of the wrong secret.
"""

import base64
import json
import os
import sys

from authlib.integrations.requests_client import OAuth2Session as AuthlibSession
from authlib.integrations.base_client import OAuthError
from oauthlib.oauth2 import BackendApplicationClient, OAuth2Error
from requests_oauthlib import OAuth2Session

TOKEN_PATH = "/oauth/2.0/token"
MATCH_PATH = "/rest/2.0/face/v3/match"


def body_of(directory, pair):
    def photo(n):
        with open(os.path.join(directory, f"{pair}-{n}.jpg"), "rb") as f:
            return {"image": base64.b64encode(f.read()).decode("ascii"), "image_type": "BASE64"}
    return [photo(1), photo(2)]


def compared(session, base, directory, pairs, **kwargs):
    """Each pair's { status, score } and how its request was authenticated."""
    results = {}
    how = set()
    for pair in pairs:
        reply = session.post(base + MATCH_PATH, json=body_of(directory, pair), **kwargs)
        sent = reply.request
        how.add((sent.headers.get("Authorization", "").split(" ")[0], "access_token=" in sent.url))
        score = reply.json().get("result", {}).get("score") if reply.ok else None
        results[pair] = {"status": reply.status_code, "score": score}
    return results, [{"scheme": scheme, "in_query": in_query} for scheme, in_query in sorted(how)]


def watched(session):
    """SESSION, noting how each token request it sends is made (the
    parameters' names, never their values)."""
    session.token_requests = []

    def note(reply, *args, **kwargs):
        sent = reply.request
        if sent.url.split("?")[0].endswith(TOKEN_PATH):
            body = sent.body.decode("ascii") if isinstance(sent.body, bytes) else (sent.body or "")
            session.token_requests.append({
                "method": sent.method, "scheme": sent.headers.get("Authorization", "").split(" ")[0],
                "content_type": sent.headers.get("Content-Type"), "query": "?" in sent.url,
                "fields": sorted(part.split("=")[0] for part in body.split("&") if part)})
    session.hooks["response"].append(note)
    return session


def requests_oauthlib_run(base, ca, client_id, secret, directory, pairs):
    # Its documented backend application flow.
    session = watched(OAuth2Session(client=BackendApplicationClient(client_id=client_id)))
    token = session.fetch_token(token_url=base + TOKEN_PATH, client_id=client_id,
                                client_secret=secret, verify=ca)
    results, how = compared(session, base, directory, pairs, verify=ca)
    try:
        OAuth2Session(client=BackendApplicationClient(client_id=client_id)).fetch_token(
            token_url=base + TOKEN_PATH, client_id=client_id, client_secret=secret + "x", verify=ca)
        refused = None
    except OAuth2Error as error:
        refused = {"error": error.error, "status": error.status_code}
    return {"token_type": token.get("token_type"), "expires_in": token.get("expires_in"),
            "token_requests": session.token_requests,
            "pairs": results, "authenticated": how, "wrong_secret": refused}


def authlib_run(base, ca, client_id, secret, directory, pairs):
    session = watched(AuthlibSession(client_id, secret))
    session.verify = ca
    token = session.fetch_token(base + TOKEN_PATH, grant_type="client_credentials")
    results, how = compared(session, base, directory, pairs)
    wrong = AuthlibSession(client_id, secret + "x")
    wrong.verify = ca
    try:
        wrong.fetch_token(base + TOKEN_PATH, grant_type="client_credentials")
        refused = None
    except OAuthError as error:
        refused = {"error": error.error, "status": None}
    return {"token_type": token.get("token_type"), "expires_in": token.get("expires_in"),
            "token_requests": session.token_requests,
            "pairs": results, "authenticated": how, "wrong_secret": refused}


def main():
    if len(sys.argv) < 6:
        print("usage: oauth-clients.py BASE_URL CA_FILE CLIENT_ID PAIR_DIR PAIR...", file=sys.stderr)
        return 2
    base, ca, client_id, directory = sys.argv[1:5]
    pairs = sys.argv[5:]
    secret = os.environ["FACE_CLIENT_SECRET"]
    print(json.dumps({
        "requests-oauthlib": requests_oauthlib_run(base, ca, client_id, secret, directory, pairs),
        "authlib": authlib_run(base, ca, client_id, secret, directory, pairs),
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main())
