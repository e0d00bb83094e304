#!/usr/bin/env bash
# Serves a show's web page on this machine and says where to open it.
usage() {
  cat <<'EOF'
usage: scripts/serve-web.sh [PAGE_DIR [PORT]]

Serves the web page in PAGE_DIR (default: build/web, the default show's
page) on http://127.0.0.1:PORT/ (default port 8000), for this machine only,
and says where to open it once it listens. Ctrl+C stops it.

Browsers load the page's program only over HTTP, not from a file; any
static web server does as well as this one. This one compresses what it
sends (gzip, or a .gz file beside the one asked for), lists no directory,
serves no file whose name begins with a dot, nothing outside PAGE_DIR, and
sends the Content-Security-Policy the page needs:
  default-src 'self'; script-src 'self' 'wasm-unsafe-eval'

options:
  -h, --help   print this help and exit
EOF
}
set -euo pipefail
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -*) echo "serve-web: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
if [ $# -gt 2 ]; then
  echo "serve-web: too many arguments" >&2
  usage >&2
  exit 2
fi
dir="${1:-$(dirname "$0")/../build/web}"
port="${2:-8000}"
if ! [[ $port =~ ^[0-9]+$ ]] || [ "$port" -gt 65535 ]; then
  echo "serve-web: $port is not a port number" >&2
  exit 2
fi
if [ ! -f "$dir/index.html" ]; then
  echo "serve-web: no page in $dir (build it: cmake --build build, or vemokit web SHOWDIR $dir)" >&2
  exit 1
fi
exec python3 - "$dir" "$port" <<'PY'
import errno, gzip, http.server, os, sys, threading, urllib.parse

root = os.path.realpath(sys.argv[1])
port = int(sys.argv[2])
POLICY = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'"
TYPES = {'.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
         '.wasm': 'application/wasm', '.json': 'application/json', '.png': 'image/png'}
# Compressed once for each file and its time of change.
cache, cache_lock = {}, threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = 'vemo-serve-web'

    def log_message(self, fmt, *args):
        pass

    def find(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        parts = [p for p in path.split('/') if p]
        # No dotfile, no way up, no name the file system would read otherwise.
        if any(p.startswith('.') or '\0' in p or '\\' in p for p in parts):
            return None
        file = os.path.join(root, *parts)
        if os.path.isdir(file):
            if path and not path.endswith('/'):
                return ('redirect', path + '/')
            file = os.path.join(file, 'index.html')
        real = os.path.realpath(file)
        if not real.startswith(root + os.sep) or not os.path.isfile(real):
            return None
        return ('file', real)

    def body_of(self, file):
        st = os.stat(file)
        accepts = 'gzip' in self.headers.get('Accept-Encoding', '')
        if not accepts:
            with open(file, 'rb') as f:
                return f.read(), None
        if os.path.isfile(file + '.gz') and os.stat(file + '.gz').st_mtime >= st.st_mtime:
            with open(file + '.gz', 'rb') as f:
                return f.read(), 'gzip'
        key = (file, st.st_mtime_ns, st.st_size)
        with cache_lock:
            if key in cache:
                return cache[key], 'gzip'
        with open(file, 'rb') as f:
            data = gzip.compress(f.read(), compresslevel=6, mtime=0)
        with cache_lock:
            cache[key] = data
        return data, 'gzip'

    def answer(self, send_body):
        found = self.find()
        if found is None:
            self.send_error(404, 'not found')
            return
        if found[0] == 'redirect':
            self.send_response(301)
            self.send_header('Location', found[1])
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        data, encoding = self.body_of(found[1])
        self.send_response(200)
        self.send_header('Content-Type', TYPES.get(os.path.splitext(found[1])[1], 'application/octet-stream'))
        self.send_header('Content-Length', str(len(data)))
        if encoding:
            self.send_header('Content-Encoding', encoding)
        self.send_header('Vary', 'Accept-Encoding')
        self.send_header('Cache-Control', 'no-cache')
        self.send_header('Content-Security-Policy', POLICY)
        self.send_header('X-Content-Type-Options', 'nosniff')
        self.end_headers()
        if send_body:
            self.wfile.write(data)

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)


try:
    server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler)
except OSError as e:
    if e.errno == errno.EADDRINUSE:
        print(f'serve-web: port {port} is in use; give another: scripts/serve-web.sh {sys.argv[1]} PORT', file=sys.stderr)
    else:
        print(f'serve-web: cannot listen on 127.0.0.1:{port}: {e.strerror}', file=sys.stderr)
    sys.exit(1)
print(f'serve-web: open http://127.0.0.1:{server.server_address[1]}/ (Ctrl+C stops the server)', file=sys.stderr, flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
PY
