#!/bin/sh
# The first run on a bare Debian system, which has neither make nor git:
# installs make when it is missing (as root, through sudo, or says the line
# to run), then runs it with the given targets: `sh tools/make.sh play`.
cd "$(dirname "$0")/.." || exit 1
command -v make >/dev/null 2>&1 || sh tools/install-deps.sh make || exit 1
exec make "$@"
