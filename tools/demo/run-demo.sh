#!/usr/bin/env bash
# Shows the whole update flow: starts the demo update server, prepares a demo
# install folder holding the launcher and an older game, and starts the launcher
# there. Without a display the window runs under Xvfb and screenshots of each
# stage are saved instead. Arguments after the build folder go to the server.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
here=$(cd "$(dirname "$0")" && pwd)
demo="$build/demo"
install="$demo/install"
port=8899

if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
  echo "Port $port is already in use; stop whatever listens there and try again." >&2
  exit 1
fi

# A fresh install folder each time, so every run shows check, download and install.
rm -rf "$install"
mkdir -p "$install"
cp "$build/quillmere" "$install/quillmere"
echo "0.9.0" > "$install/version.txt"
touch "$install/shortcut_created.flag"  # keep the demo off the user's desktop

python3 "$here/update_server.py" --port $port --version 1.0.0 "$@" &
server=$!
xvfb=""
cleanup() {
  kill "$server" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Demo install folder: $install"
  cd "$install"
  ./quillmere
  echo "Launcher closed."
  exit 0
fi

# No display: run in Xvfb and take pictures of each stage.
shots="$demo/screenshots"
rm -rf "$shots"
mkdir -p "$shots"
display=":$(( 90 + RANDOM % 100 ))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
echo "No display found: running the launcher in Xvfb ($display) and saving screenshots to $shots"

cd "$install"
./quillmere &
app=$!
win=""
for _ in $(seq 300); do
  win=$(xdotool search --onlyvisible --name "Tovrane - 登录器" 2>/dev/null | head -n1) && [ -n "$win" ] && break
  sleep 0.1
done
shot() {
  eval "$(xdotool getwindowgeometry --shell "$win")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shots/$1.png"
  echo "  $shots/$1.png"
}
click() {
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + $1)) $((Y + $2)) sleep 0.1 click 1
}
sleep 0.5; shot 1-checking
for _ in $(seq 200); do ls "${TMPDIR:-/tmp}"/game-update-*.zip >/dev/null 2>&1 && break; sleep 0.1; done
sleep 1.5; shot 2-downloading
for _ in $(seq 300); do [ "$(cat version.txt)" = "1.0.0" ] && break; sleep 0.1; done
sleep 1; shot 3-updated
click 292 532           # the launch button
sleep 1.5; shot 4-game-started
[ -f zentha-started.log ] && cat zentha-started.log
click 737 29            # the close button
wait "$app" && echo "Launcher closed with status 0."
