#!/usr/bin/env bash
# Runs the normal stage's tests that start processes again and again under
# load, to find the tests that fail by chance: each test is run until it
# fails, at most N times (ctest --repeat until-fail:N), several at once,
# while other work loads the machine.
#
# Usage: scripts/stress-tests.sh [--repeat N] [--jobs J] [--load KIND] [--workers W] [--all | -R REGEX] [--build DIR]
#   --repeat N    runs of each test, at most (default 20); a test that
#                 fails is not run again
#   --jobs J      tests at once (default 8)
#   --load KIND   what loads the machine meanwhile (default stress-ng):
#                   stress-ng  stress-ng's processor, process-creation and
#                              file workers (W of the first, one of each other)
#                   build      a second build of the tree, cleaned and built
#                              again and again with W jobs, in build-stress-load
#                   none       nothing but what the machine already does
#   --workers W   the load's processor workers or build jobs (default 4)
#   --all         every test of the normal stage (ctest -LE web), not only
#                 those that start processes
#   -R REGEX      the tests whose names match REGEX instead
#   --build DIR   the build tree to test (default build); it is built first
#
# The tests that start processes are found from their sources: those of a
# test program that forks, runs a program, a shell or an X server. At the
# end, one line for each test that failed (with the run it failed on and
# where its output is), then how many runs passed in all and how many whole
# rounds (every selected test once) passed, also when it is stopped. Fails
# when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."

repeat=20
jobs=8
load=stress-ng
workers=4
select=processes
regex=""
build=build
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --repeat) repeat=${2:?}; shift ;;
    --jobs) jobs=${2:?}; shift ;;
    --load) load=${2:?}; shift ;;
    --workers) workers=${2:?}; shift ;;
    --all) select=all ;;
    -R) select=regex; regex=${2:?}; shift ;;
    --build) build=${2:?}; shift ;;
    *) echo "stress-tests.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
for n in "$repeat" "$jobs" "$workers"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "stress-tests.sh: $n is not a positive number (see --help)" >&2; exit 2; }
done
case $load in
  stress-ng|build|none) ;;
  *) echo "stress-tests.sh: --load must be stress-ng, build or none (see --help)" >&2; exit 2 ;;
esac
if [ "$load" = stress-ng ] && ! command -v stress-ng >/dev/null 2>&1; then
  echo "stress-tests.sh: stress-ng is not installed (scripts/deps.sh installs it); try --load build" >&2
  exit 1
fi

if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build "$build" -j"$jobs"; } \
  >"${TMPDIR:-/tmp}/vemo-stress-build.log" 2>&1; then
  tail -20 "${TMPDIR:-/tmp}/vemo-stress-build.log" >&2
  echo "stress-tests.sh: the build failed" >&2
  exit 1
fi
rm -f "${TMPDIR:-/tmp}/vemo-stress-build.log"
build=$(cd "$build" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/vemo-stress-XXXXXX")
load_pid=""
ctest_pid=""
finish() {
  if [ -n "$ctest_pid" ]; then  # cut short: ctest and the tests it runs
    kill -TERM -- -"$ctest_pid" 2>/dev/null || true
    wait "$ctest_pid" 2>/dev/null || true
  fi
  if [ -n "$load_pid" ]; then
    kill -- -"$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'echo "stress-tests.sh: cut short" >&2; exit 130' INT TERM

# The selected tests, one name a line.
ctest --test-dir "$build" --show-only=json-v1 -LE web >"$work/tests.json"
python3 - "$select" "$regex" "$PWD" "$work/tests.json" >"$work/names" <<'EOF'
import json, os, re, sys
select, regex, source, listing = sys.argv[1:5]
# What a test's source does to start another process.
starts = re.compile(r"\bfork\(|run_program|start_program|std::system\(|popen\(|\bshell\(|execv|Xvfb")
sources = {}
for root, dirs, files in os.walk(source):
    dirs[:] = [d for d in dirs if not d.startswith((".", "build")) and d != "node_modules"]
    for f in files:
        if f.endswith(".cpp"):
            sources.setdefault(f[:-4], []).append(os.path.join(root, f))
def starts_processes(program):
    for path in sources.get(os.path.basename(program), []):
        with open(path, errors="replace") as f:
            if starts.search(f.read()):
                return True
    return False
for t in json.load(open(listing))["tests"]:
    name, command = t["name"], t.get("command") or [""]
    if select == "all" or (select == "regex" and re.search(regex, name)) or \
       (select == "processes" and starts_processes(command[0])):
        print(name)
EOF
count=$(wc -l <"$work/names")
if [ "$count" -eq 0 ]; then
  echo "stress-tests.sh: no test selected" >&2
  exit 1
fi
# ctest takes the names as one anchored alternation.
pattern="^($(sed 's/[][\\.^$*+?(){}|]/\\&/g' "$work/names" | paste -sd'|'))\$"

case $load in
  stress-ng)
    # Its own process group, so that the end stops every worker.
    setsid stress-ng --cpu "$workers" --fork 1 --iomix 1 --temp-path "$work" --timeout 0 --quiet \
      >"$work/load.log" 2>&1 &
    load_pid=$!
    ;;
  build)
    cmake -S . -B build-stress-load -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_BENCHMARKS=OFF >/dev/null
    setsid bash -c 'while cmake --build build-stress-load --clean-first -j"$1" >/dev/null 2>&1; do :; done' \
      _ "$workers" >"$work/load.log" 2>&1 &
    load_pid=$!
    ;;
esac

echo "stress-tests.sh: $count tests, each up to $repeat times, $jobs at once, load: $load" >&2
start=$SECONDS
# In the background, so that a signal to this script is taken at once; in
# a process group of its own, so that the end of the script ends its tests.
setsid ctest --test-dir "$build" -j"$jobs" --repeat until-fail:"$repeat" -R "$pattern" -LE web \
  --output-on-failure >"$work/ctest.log" 2>&1 &
ctest_pid=$!
# Stopped from now on, it ends the tests and still says how the runs so far went.
cut=0
trap 'cut=1; kill -TERM -- -"$ctest_pid" 2>/dev/null' INT TERM
set +e
wait "$ctest_pid"
status=$?
[ "$cut" -eq 1 ] && wait "$ctest_pid"
set -e
ctest_pid=""
log="$build/Testing/Temporary/stress-tests.log"
cp "$work/ctest.log" "$log"

# Every run of a test prints one line "Test #K: NAME ... RESULT"; a test
# that never failed ran `repeat` times.
set +e
python3 - "$repeat" "$work/names" "$log" "$((SECONDS - start))" <<'EOF'
import re, sys
repeat, names, log, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
# (a failure may follow the dots at once: "...***Exception: SegFault")
line = re.compile(r"Test +#\d+: (.*?) \.{2,}\s*(Passed|\*\*\*.*?)\s+[\d.]+ sec")
passed, failed = {}, {}
for text in open(log, errors="replace"):
    m = line.search(text)
    if not m:
        continue
    name, result = m.group(1).rstrip(), m.group(2)
    if result == "Passed":
        passed[name] = passed.get(name, 0) + 1
    else:
        failed[name] = result.lstrip("*").strip()
tests = [n.strip() for n in open(names) if n.strip()]
for name in tests:
    if name in failed:
        print(f"  FAILED  {name}: {failed[name]} on run {passed.get(name, 0) + 1} (output in {log})")
# A test that neither failed nor ran every time: ctest was cut short.
missing = [n for n in tests if n not in failed and passed.get(n, 0) != repeat]
if missing:
    print(f"  {len(missing)} test{'s' if len(missing) != 1 else ''} did not run to the end: the run was cut short")
runs = sum(passed.get(n, 0) for n in tests)
tried = runs + len(failed)
# A whole round passed when every test passed that many times.
rounds = min([repeat] + [passed.get(n, 0) for n in failed] + [passed.get(n, 0) for n in missing])
print(f"stress-tests.sh: {runs} of {tried} runs passed, {rounds} of {repeat} whole rounds of {len(tests)} tests, "
      f"in {seconds} s")
sys.exit(1 if failed or missing else 0)
EOF
summary=$?
set -e
if [ "$cut" -eq 1 ]; then
  echo "stress-tests.sh: cut short" >&2
  exit 130
fi
[ "$status" -eq 0 ] && [ "$summary" -eq 0 ]
