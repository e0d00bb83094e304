#!/usr/bin/env bash
# Tries the README's two commands on a new Debian 12 machine: builds a
# minimal Debian 12 root with debootstrap, clones this repository into it
# with ../shared beside the clone (as CI lays them out), and runs
# scripts/run.sh (headless: the root has no display) and then scripts/test.sh
# inside it, each as a user of a fresh machine would, as root and with an
# empty environment. Says how long each step took, and fails if either
# command failed.
#
# Usage: scripts/fresh-machine.sh [--rev REV] [--cpus N] [--root DIR] [--keep] [--mirror URL] [--run-only]
#   --rev REV     the commit to clone (default HEAD: what is committed, not
#                 the work tree)
#   --cpus N      run the commands on N processors (taskset), so that the
#                 time is that of an N-processor machine (default: all)
#   --root DIR    build the root in DIR, which must not exist yet (default:
#                 a new directory under /var/tmp)
#   --keep        keep the root afterwards (it is removed by default)
#   --mirror URL  the Debian mirror (default: the first one apt's own
#                 sources name, else http://deb.debian.org/debian)
#   --run-only    run scripts/run.sh only, not scripts/test.sh
#
# Needs root (debootstrap, chroot, mounts in a mount namespace of its own,
# so that nothing stays mounted after it), debootstrap and git
# (scripts/deps.sh --fresh-machine installs them), the network to the
# Debian mirror and the npm registry, and about 6 GB of disk. The
# registries are reached as they are here: the root gets the host's apt
# settings of how to fetch (proxies, date checks), not its package lists,
# and node's extra certificate authority where the host names one.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

rev=HEAD
cpus=""
root=""
keep=0
mirror=""
run_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --rev) rev="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --root) root="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --mirror) mirror="$2"; shift 2 ;;
    --run-only) run_only=1; shift ;;
    *) echo "fresh-machine.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

fail() { echo "fresh-machine.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"
for tool in debootstrap git chroot unshare; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/deps.sh --fresh-machine installs it)"
done
if [ -n "$cpus" ]; then
  [[ $cpus =~ ^[1-9][0-9]*$ ]] || fail "--cpus needs a number of processors, not '$cpus'"
  [ "$cpus" -le "$(nproc)" ] || fail "--cpus $cpus: this machine has only $(nproc) processors"
  command -v taskset >/dev/null || fail "taskset is not installed (util-linux)"
fi
commit=$(git -C "$here" rev-parse --verify "$rev^{commit}") || fail "no commit $rev in $here"
shared="$here/../shared"
[ -d "$shared" ] || fail "no $shared beside the checkout"

# The mirror apt uses here (deb822 or one-line sources).
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n 's/^URIs: *\([^ ]*\/debian\)\/*$/\1/p' | head -1)
  [ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\/debian\)\/* .*/\2/p' \
    /etc/apt/sources.list 2>/dev/null | head -1)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
fi

if [ -z "$root" ]; then
  root=$(mktemp -d /var/tmp/vemo-fresh-XXXXXX)
else
  mkdir "$root" || fail "cannot make $root (it must not exist yet)"
  root=$(cd "$root" && pwd)
fi
# Nothing is mounted in the root outside the namespace below; a root with a
# mount still in it (a namespace that did not end) is left alone.
cleanup() {
  if [ "$keep" -eq 1 ]; then
    echo "fresh-machine.sh: the root is kept in $root" >&2
  elif grep -q " $root/" /proc/mounts; then
    echo "fresh-machine.sh: something is still mounted in $root; left as it is" >&2
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT

step() {  # step NAME COMMAND...: runs it, says how long it took
  local name="$1" start=$SECONDS status=0
  shift
  echo "== fresh-machine.sh: $name" >&2
  "$@" || status=$?
  local took=$((SECONDS - start))
  printf '== fresh-machine.sh: %s: %s in %d min %02d s\n' "$name" \
    "$([ "$status" -eq 0 ] && echo passed || echo "FAILED (status $status)")" $((took / 60)) $((took % 60)) >&2
  results+=("$([ "$status" -eq 0 ] && echo "passed" || echo "FAILED")  $name ($((took / 60)) min $((took % 60)) s)")
  return "$status"
}
results=()

# debootstrap says much; its output is shown only when it fails.
bootstrap() {
  local log
  log=$(mktemp)
  if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
step "debootstrap a minimal Debian 12 from $mirror" bootstrap || exit 1

# The sources of a Debian 12 installation, and how apt fetches here.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
for f in /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -q '^[[:space:]]*Acquire' "$f" && cp "$f" "$root/etc/apt/apt.conf.d/"
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp /etc/hosts "$root/etc/hosts"
# A machine that reaches the registries through a certificate authority of
# its own trusts it in /usr/local/share/ca-certificates (Debian's
# ca-certificates takes it in when the root installs that package) and
# names it to node in NODE_EXTRA_CA_CERTS: the root gets both, the second
# as a file of its own that no package replaces (a fresh machine elsewhere
# needs neither).
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
extra_env=()
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$NODE_EXTRA_CA_CERTS" ]; then
  mkdir -p "$root/etc/fresh-machine"
  cp "$NODE_EXTRA_CA_CERTS" "$root/etc/fresh-machine/node-ca.crt"
  extra_env+=("NODE_EXTRA_CA_CERTS=/etc/fresh-machine/node-ca.crt")
fi

# The clone and the shared files beside it, as CI has them.
mkdir -p "$root/src"
git clone -q --no-local "$here" "$root/src/vemo"
git -C "$root/src/vemo" checkout -q --detach "$commit"
cp -a "$shared/." "$root/src/shared"
chmod -R a-w "$root/src/shared"
echo "fresh-machine.sh: commit $(git -C "$here" log -1 --format='%h %s' "$commit")" >&2

# Runs one command line in the root: a namespace of its own for the mounts
# (they end with it), an empty environment as on a fresh login.
in_root() {
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "0-$((cpus - 1))")
  unshare --mount --propagation private bash -c '
    set -e
    r=$1; shift
    # The root a mount of its own, as on a machine: unshare and mount work
    # inside it then (the tests of a read-only show need both).
    mount --bind "$r" "$r"
    mount -t proc proc "$r/proc"
    mount --bind /dev "$r/dev"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$r/dev/shm"
    mount --bind /dev/pts "$r/dev/pts"
    mount --bind -o ro /sys "$r/sys" 2>/dev/null || mount -t sysfs sys "$r/sys"
    exec "$@"' in_root "$root" \
    "${pin[@]}" chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ${extra_env[@]+"${extra_env[@]}"} /bin/bash -c "$1"
}

failed=0
step "scripts/run.sh (the bundled show, headless)" in_root 'cd /src/vemo && scripts/run.sh --headless' || failed=1
if [ "$run_only" -eq 0 ]; then
  step "scripts/test.sh" in_root 'cd /src/vemo && scripts/test.sh' || failed=1
fi

echo "== fresh-machine.sh: summary (Debian 12 minbase, ${cpus:-$(nproc)} processors)" >&2
printf '  %s\n' "${results[@]}" >&2
exit "$failed"
