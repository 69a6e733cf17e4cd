#!/usr/bin/env bash
# The answer renderer's parse time in the web process's JavaScript engine, as
# the program runs it (no JIT) and with the JIT, side by side. For the panel
# streaming an answer, see stream_bench.py.
# Usage: bench/answer/render_bench.sh [build dir, default build/release]
# Needs web/node_modules (npm ci in web/) and the runner built in that dir.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
runner="$build/bench/answer/kivo-bench-answer-render"
[ -x "$runner" ] || { echo "build $runner first" >&2; exit 1; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# Built from web/ so that the page's own packages resolve; nothing lands there.
(cd "$root/web" && KIVO_BENCH_OUT="$out" npx vite build --logLevel error \
  -c "$root/bench/answer/vite.config.mjs")
# The page's Markdown packages reach for a document only to decode named
# character references; a stand-in is enough for timing.
stub='globalThis.document = { createElement() { return { set innerHTML(v) { this.v = v; }, get textContent() { return this.v; } }; } };'
printf '%s\n' "$stub" | cat - "$out/answer-render.js" > "$out/bundle.js"
for mode in false true; do
  echo "JSC_useJIT=$mode"
  JSC_useJIT=$mode "$runner" "$out/bundle.js" 2500 12000 30000 | sed 's/^/  /'
done
