#!/bin/sh
# Builds native/build/trim.node (see trim.c) with the C compiler
# ($CC, else cc), as npm ci's install step. Without a compiler the service
# still runs; it says at its first flood that it cannot give memory back.
set -eu
cd "$(dirname "$0")/.."
cc=${CC:-cc}
if ! command -v "$cc" >/dev/null 2>&1; then
    echo "face-service: no C compiler ($cc): native/build/trim.node not built" >&2
    exit 0
fi
mkdir -p native/build
$cc -O2 -Wall -Wextra -shared -fPIC -o native/build/trim.node.tmp native/trim.c
mv native/build/trim.node.tmp native/build/trim.node
