#!/bin/bash
# Desktop figures of the application against a bare three-webview WebKitGTK
# program, measured in the same run on a private Xvfb desktop:
#   start of the executable to the float page loaded (median of RUNS starts),
#   proportional memory (PSS) of the whole process tree once settled,
#   CPU of the process tree while idle over IDLE seconds.
# Usage: bench/desktop/figures.sh [build dir]   (RUNS=5 IDLE=60 by default)
set -euo pipefail
build="${1:-build/main}"
runs="${RUNS:-5}"
idle="${IDLE:-60}"
app="$build/quorvelin"
bare="$build/qv_bare_webviews"
for p in "$app" "$bare"; do [ -x "$p" ] || { echo "missing $p (build first)" >&2; exit 1; }; done

if [ -z "${QV_FIGURES_INNER:-}" ]; then
  dir=$(mktemp -d /tmp/qv-figures-XXXXXX)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>/dev/null &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
  while [ ! -s "$dir/display" ]; do sleep 0.05; done
  export DISPLAY=":$(cat "$dir/display")"
  xcompmgr >/dev/null 2>&1 &
  comp=$!
  trap 'kill $comp $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
  mkdir -p "$dir/home"
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir" QV_FIGURES_INNER=1 NO_AT_BRIDGE=1 \
    dbus-run-session -- "$0" "$@"
  exit $?
fi

export WEBKIT_DISABLE_DMABUF_RENDERER=1 QV_TRACE_PAGE_LOADS=1
# A signed-in user's start (a signed-out one also opens the sign-in page in
# the browser), with the keyring already running as on a desktop session.
mkdir -p "$HOME/.local/share/com.quorvelin.desktop"
touch "$HOME/.local/share/com.quorvelin.desktop/.auth_marker"
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 || true

tree() {  # the pid and all its descendants
  local pids="$1" next="$1"
  while [ -n "$next" ]; do
    local kids=""
    for p in $next; do kids="$kids $(cat /proc/$p/task/*/children 2>/dev/null)"; done
    next=$(echo $kids)
    pids="$pids $next"
  done
  echo $pids
}
pss_kb() { local s=0; for p in $(tree "$1"); do
  v=$(awk '/^Pss:/{print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0); s=$((s + ${v:-0})); done; echo $s; }
cpu_ns() {  # CPU time of every thread of the tree, in nanoseconds (schedstat)
  local s=0; for p in $(tree "$1"); do for t in /proc/$p/task/*; do
    v=$(awk '{print $1}' "$t/schedstat" 2>/dev/null || echo 0); s=$((s + ${v:-0})); done; done; echo $s; }

start_once() {  # sets $ms (exec to "page of float loaded") and $pid
  local err; err=$(mktemp)
  local t0; t0=$(date +%s%N)
  "$1" >/dev/null 2>"$err" &
  pid=$!
  until grep -q "page of float loaded" "$err" 2>/dev/null; do
    kill -0 $pid 2>/dev/null || { echo "$1 ended early:" >&2; cat "$err" >&2; exit 1; }
    sleep 0.002
  done
  local t1; t1=$(date +%s%N)
  rm -f "$err"
  ms=$(( (t1 - t0) / 1000000 ))
}

stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

measure() {
  local name="$1" exe="$2" times=()
  for _ in $(seq "$runs"); do
    start_once "$exe"
    times+=("$ms")
    stop $pid
  done
  local sorted; sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  local median; median=$(echo "$sorted" | sed -n "$(( (runs + 1) / 2 ))p")
  start_once "$exe"
  sleep 5  # let start-up work settle before memory and idle CPU
  local procs; procs=$(tree $pid | wc -w)
  local pss; pss=$(pss_kb $pid)
  local a; a=$(cpu_ns $pid)
  sleep "$idle"
  local b; b=$(cpu_ns $pid)
  stop $pid
  local cpu; cpu=$(awk -v d=$((b - a)) -v s="$idle" 'BEGIN{printf "%.2f", 100 * d / 1e9 / s}')
  printf '%-10s start to float loaded: median %s ms (runs: %s) | PSS %d MB over %d processes | idle CPU %s %% over %s s\n' \
    "$name" "$median" "$(echo $sorted)" $((pss / 1024)) "$procs" "$cpu" "$idle"
}

measure bare "$bare"
measure quorvelin "$app"
