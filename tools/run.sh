#!/bin/sh
# Starts the application on the current display; without one (DISPLAY unset)
# on a virtual display of its own with a compositing manager, so that it
# still starts on a server. Usage: tools/run.sh path/to/quorvelin [args...]
set -eu
exe="$1"
shift
# WebKitGTK's DMA-BUF renderer shows blank windows on some machines.
: "${WEBKIT_DISABLE_DMABUF_RENDERER:=1}"
export WEBKIT_DISABLE_DMABUF_RENDERER

if [ -n "${DISPLAY:-}" ]; then
  exec "$exe" "$@"
fi

dir=$(mktemp -d /tmp/quorvelin-display-XXXXXX)
xvfb_pid=""
comp_pid=""
cleanup() {
  [ -n "$comp_pid" ] && kill "$comp_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display number and writes it to the file.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!
i=0
while [ ! -s "$dir/display" ]; do
  i=$((i + 1))
  if [ "$i" -gt 300 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "quorvelin: no display, and a virtual one could not be started:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(cat "$dir/display")"
export DISPLAY
xcompmgr >/dev/null 2>&1 &
comp_pid=$!
echo "quorvelin: DISPLAY is not set: running on a virtual display $DISPLAY of its own (Xvfb, with xcompmgr);" \
  "look at it with: DISPLAY=$DISPLAY import -window root shot.png" >&2
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  # A session bus of its own, ended with the application.
  dbus-run-session -- "$exe" "$@"
else
  "$exe" "$@"
fi
