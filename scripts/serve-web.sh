#!/usr/bin/env bash
# Serves a show's web page on this machine and says where to open it:
#   scripts/serve-web.sh [PAGE_DIR [PORT]]
# PAGE_DIR defaults to build/web, the default show's page; Ctrl+C stops it.
# Browsers load the page's program only over HTTP, not from a file.
set -euo pipefail
usage="usage: scripts/serve-web.sh [PAGE_DIR [PORT]]

Serves a show's web page (made by vemokit web) over HTTP on this machine
only (127.0.0.1) and says where to open it; Ctrl+C stops it.

  PAGE_DIR   the page's directory (default: build/web, the default show's)
  PORT       the port to serve it on (default: 8000)
  -h, --help show this help"
case "${1:-}" in
  -h|--help) echo "$usage"; exit 0 ;;
  -*) echo "serve-web: unknown option $1" >&2; echo "Try 'scripts/serve-web.sh --help' for more information." >&2; exit 2 ;;
esac
if [ $# -gt 2 ]; then
  echo "serve-web: too many arguments" >&2
  echo "Try 'scripts/serve-web.sh --help' for more information." >&2
  exit 2
fi
dir="${1:-$(dirname "$0")/../build/web}"
port="${2:-8000}"
if [ ! -f "$dir/index.html" ]; then
  echo "serve-web: no page in $dir (build it: cmake --build build, or vemokit web SHOWDIR $dir)" >&2
  exit 1
fi
echo "serve-web: open http://127.0.0.1:$port/ (Ctrl+C stops the server)" >&2
exec python3 -m http.server --bind 127.0.0.1 --directory "$dir" "$port"
