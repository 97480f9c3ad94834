#!/bin/bash
# Desktop figures of the application against bare WebKitGTK programs,
# measured in the same run on a private Xvfb desktop:
#   start of the executable to the float page loaded (median of RUNS starts),
#   proportional memory (PSS) of the whole process tree once settled,
#   CPU of the process tree while idle over IDLE seconds.
# The anchors (bench/desktop/bare_webviews.cpp):
#   bare        three webviews with a small page each;
#   bare-pages  the windows the application opens at start with its own
#               built pages (DIST, the build's dist/ by default).
# The starts of all programs take turns, so that each sees the same load.
# A start is timed from the fork to the float's "page ... loaded" line,
# read from the program's standard error through a pipe with a blocking
# read: nothing runs beside the program while it starts.
# Usage: bench/desktop/figures.sh [build dir]
#   RUNS=5 IDLE=60 SETTLE=5 by default; PIN=2-5 runs every program (and its
#   web processes) on those CPUs; BEFORE=path/to/quorvelin adds another
#   build of the application (named "before") to the same run.
set -euo pipefail
build="${1:-build/main}"
runs="${RUNS:-5}"
idle="${IDLE:-60}"
settle="${SETTLE:-5}"
dist="${DIST:-$build/dist}"
app="$build/quorvelin"
bare="$build/qv_bare_webviews"
for p in "$app" "$bare" ${BEFORE:+"$BEFORE"}; do [ -x "$p" ] || { echo "missing $p (build first)" >&2; exit 1; }; done
[ -f "$dist/index.html" ] || { echo "missing $dist/index.html (build first, or give DIST)" >&2; exit 1; }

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
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir" QV_FIGURES_INNER=1 QV_FIGURES_DIR="$dir" NO_AT_BRIDGE=1 \
    dbus-run-session -- "$0" "$@" 2> >(grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'control socket' -e 'discover_other_daemon' >&2)
  exit $?
fi

export WEBKIT_DISABLE_DMABUF_RENDERER=1 QV_TRACE_PAGE_LOADS=1
# A signed-in user's start (a signed-out one also opens the sign-in page in
# the browser), with the keyring already running as on a desktop session.
mkdir -p "$HOME/.local/share/com.quorvelin.desktop"
touch "$HOME/.local/share/com.quorvelin.desktop/.auth_marker"
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 || true

names=(bare bare-pages quorvelin)
commands=("$bare" "$bare $dist" "$app")
if [ -n "${BEFORE:-}" ]; then names+=(before); commands+=("$BEFORE"); fi
pin=()
[ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")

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
pss_each() { for p in $(tree "$1"); do
  printf ' %s %d' "$(tr -d '\n' < /proc/$p/comm)" $(( $(awk '/^Pss:/{print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0) / 1024 )); done; }
cpu_threads() {  # "tid nanoseconds" of every thread of the tree (schedstat)
  for p in $(tree "$1"); do for t in /proc/$p/task/*; do
    v=$(awk '{print $1}' "$t/schedstat" 2>/dev/null) && echo "${t##*/} $v"; done; done; }
cpu_delta_ns() {  # CPU time spent between two cpu_threads lists (threads that ended count till their last reading)
  awk 'NR == FNR { before[$1] = $2; next } { d += $2 - ($1 in before ? before[$1] : 0) } END { printf "%d", d }' "$1" "$2"; }
now_us() { local t=$EPOCHREALTIME; echo "${t/[.,]/}"; }

fifo="$QV_FIGURES_DIR/stderr"
start_once() {  # sets $ms (fork to "page of float loaded") and $pid; $1 is the command line
  rm -f "$fifo"
  mkfifo "$fifo"
  local t0 t1 line
  t0=$(now_us)
  # shellcheck disable=SC2086 # the command line is words
  "${pin[@]}" $1 >/dev/null 2>"$fifo" &
  pid=$!
  exec 4<"$fifo"
  until [[ "${line:-}" == *"page of float loaded"* ]]; do
    if ! IFS= read -r -t 120 -u 4 line; then echo "$1 ended (or hung) before its float page loaded" >&2; exit 1; fi
  done
  t1=$(now_us)
  cat <&4 >/dev/null &  # the rest of its output, until it and its children end
  exec 4<&-
  ms=$(( (t1 - t0) / 1000 ))
}

stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg)${PIN:+, pinned to CPUs $PIN}"
declare -A times
n=${#names[@]}
for r in $(seq "$runs"); do
  for k in $(seq 0 $((n - 1))); do  # each run begins with the next program
    i=$(( (k + r) % n ))
    start_once "${commands[$i]}"
    times[$i]="${times[$i]:-} $ms"
    stop $pid
    sleep 0.5
  done
done

declare -A medians
for i in $(seq 0 $((n - 1))); do
  sorted=$(printf '%s\n' ${times[$i]} | sort -n)
  medians[$i]=$(echo "$sorted" | sed -n "$(( (runs + 1) / 2 ))p")
  times[$i]=$(echo $sorted)
done

for i in $(seq 0 $((n - 1))); do
  start_once "${commands[$i]}"
  sleep "$settle"  # let start-up work settle before memory and idle CPU
  procs=$(tree $pid | wc -w)
  pss=$(pss_kb $pid)
  each=$(pss_each $pid)
  cpu_threads $pid >"$QV_FIGURES_DIR/cpu.a"
  sleep "$idle"
  cpu_threads $pid >"$QV_FIGURES_DIR/cpu.b"
  stop $pid
  cpu=$(awk -v d="$(cpu_delta_ns "$QV_FIGURES_DIR/cpu.a" "$QV_FIGURES_DIR/cpu.b")" -v s="$idle" 'BEGIN{printf "%.2f", 100 * d / 1e9 / s}')
  printf '%-10s start to float loaded: median %s ms (runs: %s) | PSS %d MB over %d processes (MB:%s) | idle CPU %s %% over %s s\n' \
    "${names[$i]}" "${medians[$i]}" "${times[$i]}" $((pss / 1024)) "$procs" "$each" "$cpu" "$idle"
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)${PIN:+, pinned to CPUs $PIN}"
