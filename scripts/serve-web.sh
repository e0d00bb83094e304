#!/usr/bin/env bash
# Serves a show's web page on this machine and says where to open it:
#   scripts/serve-web.sh [PAGE_DIR [PORT]]
# PAGE_DIR defaults to build/web, the default show's page; Ctrl+C stops it.
# Browsers load the page's program only over HTTP, not from a file.
set -euo pipefail
dir="${1:-$(dirname "$0")/../build/web}"
port="${2:-8000}"
if [ ! -f "$dir/index.html" ]; then
  echo "serve-web: no page in $dir (build it: cmake --build build, or vemokit web SHOWDIR $dir)" >&2
  exit 1
fi
echo "serve-web: open http://127.0.0.1:$port/ (Ctrl+C stops the server)" >&2
exec python3 -m http.server --bind 127.0.0.1 --directory "$dir" "$port"
