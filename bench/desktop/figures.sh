#!/bin/bash
# Desktop figures of the application against bare WebKitGTK programs,
# measured in the same run on a private Xvfb desktop:
#   start of the executable to the float page loaded (median of RUNS starts),
#   proportional memory (PSS) of the whole process tree SETTLE seconds after
#   that (median of the same starts). PSS shares each library page among all
#   the processes of the machine that map it, so it moves with what else
#   runs (another WebKit program starting or ending moves it by tens of MB):
#   beside it the tree's anonymous memory (its own allocations, which the
#   rest of the machine does not change) and its resident size (RSS);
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
    dbus-run-session -- "$0" "$@" 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'control socket' -e 'discover_other_daemon'
  exit "${PIPESTATUS[0]}"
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
memory_kb() {  # "PSS anonymous RSS" of the tree, in kB
  local pss=0 anon=0 rss=0 a b c
  for p in $(tree "$1"); do
    read -r a b c < <(awk '/^Pss:/{p=$2} /^Pss_Anon:/{n=$2} /^Rss:/{r=$2} END{print p+0, n+0, r+0}' /proc/$p/smaps_rollup 2>/dev/null || echo "0 0 0")
    pss=$((pss + a)); anon=$((anon + b)); rss=$((rss + c))
  done
  echo "$pss $anon $rss"
}
pss_each() { for p in $(tree "$1"); do
  printf ' %s %d' "$(tr -d '\n' < /proc/$p/comm)" $(( $(awk '/^Pss:/{print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0) / 1024 )); done; }
cpu_threads() {  # "tid nanoseconds timeslices" of every thread of the tree (schedstat)
  for p in $(tree "$1"); do for t in /proc/$p/task/*; do
    if v=$(awk '{print $1, $3}' "$t/schedstat" 2>/dev/null); then echo "${t##*/} $v"; fi; done; done; }
cpu_delta() {  # "nanoseconds timeslices" spent between two cpu_threads lists (threads that ended count till their last reading)
  awk 'NR == FNR { ns[$1] = $2; runs[$1] = $3; next } { d += $2 - ns[$1]; w += $3 - runs[$1] } END { printf "%d %d\n", d, w }' "$1" "$2"; }

fifo="$QV_FIGURES_DIR/stderr"
start_once() {  # sets $ms (fork to "page of float loaded") and $pid; $1 is the command line
  rm -f "$fifo"
  mkfifo "$fifo"
  local t0 t1 line
  t0=${EPOCHREALTIME/[.,]/}
  # shellcheck disable=SC2086 # the command line is words
  "${pin[@]}" $1 >/dev/null 2>"$fifo" &
  pid=$!
  exec 4<"$fifo"
  until [[ "${line:-}" == *"page of float loaded"* ]]; do
    if ! IFS= read -r -t 120 -u 4 line; then echo "$1 ended (or hung) before its float page loaded" >&2; exit 1; fi
  done
  t1=${EPOCHREALTIME/[.,]/}
  cat <&4 >/dev/null 2>&1 &  # the rest of its output, until it and its children end
  exec 4<&-
  ms=$(( (t1 - t0) / 1000 ))
}

stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
pid=""
trap '[ -n "$pid" ] && stop $pid' EXIT  # a program never outlives the run

echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg)${PIN:+, pinned to CPUs $PIN}"
declare -A times psss anons rsss each
n=${#names[@]}
median() { printf '%s\n' $1 | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
for r in $(seq "$runs"); do
  for k in $(seq 0 $((n - 1))); do  # each run begins with the next program
    i=$(( (k + r) % n ))
    start_once "${commands[$i]}"
    times[$i]="${times[$i]:-} $ms"
    sleep "$settle"  # let start-up work settle before memory is read
    read -r pss anon rss < <(memory_kb $pid)
    psss[$i]="${psss[$i]:-} $((pss / 1024))"
    anons[$i]="${anons[$i]:-} $((anon / 1024))"
    rsss[$i]="${rsss[$i]:-} $((rss / 1024))"
    [ "$r" = 1 ] && each[$i]=$(pss_each $pid)
    stop $pid
    sleep 0.5
  done
done

for i in $(seq 0 $((n - 1))); do
  start_once "${commands[$i]}"
  sleep "$settle"
  procs=$(tree $pid | wc -w)
  cpu_threads $pid >"$QV_FIGURES_DIR/cpu.a"
  sleep "$idle"
  cpu_threads $pid >"$QV_FIGURES_DIR/cpu.b"
  stop $pid
  read -r ns slices < <(cpu_delta "$QV_FIGURES_DIR/cpu.a" "$QV_FIGURES_DIR/cpu.b")
  cpu=$(awk -v d="$ns" -v w="$slices" -v s="$idle" 'BEGIN{printf "%.2f %% over %s s, %.1f wake-ups a second", 100 * d / 1e9 / s, s, w / s}')
  printf '%-10s start to float loaded: median %s ms (runs: %s)\n' "${names[$i]}" "$(median "${times[$i]}")" "$(printf '%s\n' ${times[$i]} | sort -n | tr '\n' ' ')"
  printf '%-10s PSS median %s MB (runs: %s), anonymous median %s MB, RSS median %s MB, over %d processes (first run, PSS MB:%s)\n' "" \
    "$(median "${psss[$i]}")" "$(echo ${psss[$i]})" "$(median "${anons[$i]}")" "$(median "${rsss[$i]}")" "$procs" "${each[$i]}"
  printf '%-10s idle CPU %s\n' "" "$cpu"
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)${PIN:+, pinned to CPUs $PIN}"
