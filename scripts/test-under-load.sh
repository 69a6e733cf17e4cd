#!/usr/bin/env bash
# Runs the test command under load, the way a busy or small machine runs it:
#   hogs       a CPU hog on every core (stress-ng) while the tests run
#   two-cores  the tests pinned to two cores (taskset -c 0,1, or the two
#              given with --cores), so the build and ctest also run with two jobs
# A tool for developers, not part of CI.
#
#   scripts/test-under-load.sh [--mode hogs|two-cores|both] [--repeat N] [--only WHAT]
#                              [--cores A,B]
#
# WHAT is what runs under load:
#   all         the README's test command, bash scripts/test.sh (the default)
#   e2e, e2e_wayland, e2e_kwin, gtk, keyring, unit, ...
#               the C++ tests of that ctest label, of the dev build
#   browser     the page's browser tests (web/dist as built)
# --only may be given more than once. Subsets are built first, without load.
# Each run is timed; the script stops at the first failure and says which.
set -euo pipefail
cd "$(dirname "$0")/.."

modes=(hogs two-cores)
repeat=1
only=()
cores=0,1
while [ $# -gt 0 ]; do
  case "$1" in
    --mode)
      case "${2:-}" in
        hogs | two-cores) modes=("$2") ;;
        both) modes=(hogs two-cores) ;;
        *) echo "--mode takes hogs, two-cores or both" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --repeat)
      [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "--repeat takes a count" >&2; exit 2; }
      repeat=$2
      shift 2 ;;
    --only)
      [ -n "${2:-}" ] || { echo "--only takes what to run" >&2; exit 2; }
      only+=("$2")
      shift 2 ;;
    --cores)
      [[ "${2:-}" =~ ^[0-9]+,[0-9]+$ ]] || { echo "--cores takes two core numbers: A,B" >&2; exit 2; }
      cores=$2
      shift 2 ;;
    -h | --help)
      sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
      exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ ${#only[@]} -gt 0 ] || only=(all)

if ! command -v stress-ng >/dev/null || ! command -v taskset >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends \
    stress-ng util-linux
fi
if [ "$(nproc --all)" -lt 2 ]; then
  echo "two-cores mode needs a machine with at least two cores" >&2
  exit 2
fi

# Subsets run on what is built; build it once, before any load.
if [ "${only[*]}" != all ]; then
  bash scripts/setup-deps.sh
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j"$(nproc)"
fi

# What one run does, as one command line for bash -c.
script=""
for what in "${only[@]}"; do
  case "$what" in
    all) step="bash scripts/test.sh" ;;
    browser) step="(cd web && npm run --silent test:browser)" ;;
    *) step="ctest --preset dev -j\$(nproc) --output-on-failure -L '^${what}\$'" ;;
  esac
  script="${script:+$script && }$step"
done

hogs_pid=""
stop_hogs() {
  if [ -n "$hogs_pid" ]; then
    kill -TERM -- "-$hogs_pid" 2>/dev/null || true
    wait "$hogs_pid" 2>/dev/null || true
    hogs_pid=""
  fi
}
trap stop_hogs EXIT INT TERM

run_once() {
  local mode=$1 round=$2 started status=0
  echo "== under load ($mode), round $round of $repeat: $script"
  started=$(date +%s)
  case "$mode" in
    hogs)
      # One hog a core, in a process group of its own so it goes as a whole.
      setsid stress-ng --cpu "$(nproc --all)" --cpu-method all --quiet &
      hogs_pid=$!
      bash -c "$script" || status=$?
      stop_hogs ;;
    two-cores)
      taskset -c "$cores" bash -c "$script" || status=$? ;;
  esac
  local took=$(($(date +%s) - started))
  printf '== %s, round %d: %s in %dm%02ds\n' "$mode" "$round" \
    "$([ $status -eq 0 ] && echo passed || echo "FAILED ($status)")" $((took / 60)) $((took % 60))
  return $status
}

for mode in "${modes[@]}"; do
  for round in $(seq 1 "$repeat"); do
    run_once "$mode" "$round" || exit 1
  done
done
echo "== every round passed (${modes[*]}, $repeat each)"
