#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The main job: installs what is missing, builds, shows the extension's context menu for a few
# sample pictures as the file manager would show it, then performs menu entries end to end on a
# private D-Bus session bus: the converter (the build's corvalin-app) is not running, so the
# dispatcher starts it by D-Bus activation; it converts the pictures, combines them into one PDF,
# zips the folder, turns a generated video into a GIF and a 720p MP4 and a generated document
# into a PDF, and each command lists what was made. The converter opens its Conversions window for
# the 720p MP4, on an X display of the demo's own (Xvfb), and the demo saves what the window shows
# to build/demo/*.png. No desktop is needed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target corvalin corvalin-app corvalin-palette corvalin-schemas >/dev/null

echo "== file managers this build serves (module or plugin, and where cmake --install puts it)"
cat build/hosts-served.txt
echo

samples="$(mktemp -d)"
trap 'rm -rf "$samples"' EXIT
mkdir -p "$samples/My Photos"
# Three real pictures: a gradient, a pattern, and one with transparency.
vips xyz "$samples/xyz.v" 1200 800 && vips extract_band "$samples/xyz.v" "$samples/x.v" 0
vips linear "$samples/x.v" "$samples/x8.v" 0.2 0 --uchar
vips bandjoin "$samples/x8.v $samples/x8.v $samples/x8.v" "$samples/My Photos/beach.png"
vips sines "$samples/sines.v" 900 600 && vips linear "$samples/sines.v" "$samples/s8.v" 120 128 --uchar
vips colourspace "$samples/s8.v" "$samples/My Photos/dunes.png" srgb
vips black "$samples/black.v" 640 480 --bands 4 && vips copy "$samples/black.v" "$samples/My Photos/harbour.png" --interpretation srgb
rm -f "$samples"/*.v
# A short video from FFmpeg's test sources, and a Word document written by python3-docx.
mkdir -p "$samples/Clips" "$samples/Letters"
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=3 \
  -f lavfi -i sine=frequency=440:duration=3 -c:v libx264 -preset ultrafast -c:a aac -shortest \
  "$samples/Clips/harbour.mkv"
# A longer one, for the Conversions window to show a job in progress.
ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=30:duration=40 -c:v mpeg4 -q:v 8 \
  "$samples/Clips/walk.mkv"
/usr/bin/python3 - "$samples/Letters/report.docx" <<'PY'
import sys, docx
d = docx.Document()
d.add_heading("Harbour report", 0)
d.add_paragraph("The dunes move north by three metres a year; the gulls nest on the breakwater.")
d.save(sys.argv[1])
PY

echo "== corvalin menu on three PNG pictures"
build/corvalin menu "$samples/My Photos/"*.png
echo
echo "== corvalin menu on a folder"
build/corvalin menu "$samples/My Photos"
echo

# A session bus of our own whose only service folder holds the build's corvalin-app, so the
# dispatch below shows activation even where a desktop session already runs a converter.
sed "s|@SERVICEDIR@|$root/build/dbus-services|" data/private-session-bus.conf.in > "$samples/bus.conf"
run_on_private_bus() {
  echo "== corvalin convert --tag 0 (jpg — JPEG): the converter is not running yet"
  build/corvalin convert --tag 0 "$samples/My Photos/"*.png
  echo
  echo "== corvalin convert --tag 3 (pdf — One PDF): the converter now runs and answers at once"
  build/corvalin convert --tag 3 "$samples/My Photos/"*.png
  echo
  echo "== corvalin convert --tag 0 on the folder (zip — ZIP archive)"
  build/corvalin convert --tag 0 "$samples/My Photos"
  echo
  echo "== corvalin convert --tag 2 (gif — GIF) on a video, then --tag 1 (mp4+720p — MP4, 720p)"
  build/corvalin convert --tag 2 "$samples/Clips/harbour.mkv"
  build/corvalin convert --tag 1 "$samples/Clips/harbour.mkv"
  echo
  if [[ -n "${DISPLAY:-}" ]]; then
    echo "== gsettings set app.corvalin.Corvalin progress-window 'always', then --tag 1 (mp4+720p) on a"
    echo "   40-second clip: the converter opens its Conversions window as the job starts"
    gsettings set app.corvalin.Corvalin progress-window 'always'
    build/corvalin convert --tag 1 "$samples/Clips/walk.mkv" > "$samples/walk.log" &
    converting=$!
    show_window
    wait "$converting"
    tail -n 2 "$samples/walk.log"
    sleep 1  # the window's last refresh
    import -window root build/demo/conversions-finished.png
    echo "   the Conversions window once it ended: build/demo/conversions-finished.png"
    gsettings reset app.corvalin.Corvalin progress-window
    echo
  fi
  echo "== gsettings set app.corvalin.Corvalin output-location 'subfolder', then --tag 1 (webp — WebP):"
  echo "   the next conversion puts its output in Converted/ beside the source"
  gsettings set app.corvalin.Corvalin output-location 'subfolder'
  build/corvalin convert --tag 1 "$samples/My Photos/beach.png"
  gsettings reset app.corvalin.Corvalin output-location
  echo
  echo "== corvalin convert --tag 0 (pdf — PDF) on a Word document, through headless LibreOffice"
  build/corvalin convert --tag 0 "$samples/Letters/report.docx"
  echo
  echo "== corvalin explain (Explain First…)"
  build/corvalin explain "$samples/My Photos/beach.png"
}
# Waits for the Conversions window the converter opens (it owns its bus name while open), saves the
# screen, and prints the jobs as the window reads them from the converter.
show_window() {
  local owned=""
  for _ in $(seq 100); do
    owned="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner app.corvalin.Corvalin.Conversions 2>/dev/null || true)"
    [[ "$owned" == "(true,)" ]] && break
    sleep 0.1
  done
  if [[ "$owned" != "(true,)" ]]; then
    echo "   the Conversions window did not open"
    return
  fi
  sleep 0.5  # its first frame
  import -window root build/demo/conversions-running.png
  echo "   the Conversions window is open: build/demo/conversions-running.png; it lists"
  gdbus call --session --dest app.corvalin.Corvalin --object-path /app/corvalin/Corvalin/Jobs \
    --method app.corvalin.Corvalin.Jobs.Session |
    /usr/bin/python3 -c '
import ast, json, sys
for job in json.loads(ast.literal_eval(sys.stdin.read())[0]):
    progress = job["progress"]
    shown = "%d %%" % round(100 * progress) if progress >= 0 else "starting"
    print("     %-8s %s → %s, %s, %.1f s" % (job["state"], ", ".join(job["sources"]), job["target"],
                                          shown, job["seconds"]))'
}
export -f run_on_private_bus show_window
export samples
# The converter's preferences: the build's schema, kept in a settings file of the demo's own (GLib's
# keyfile backend), so the demo never touches the settings of the person running it.
export GSETTINGS_SCHEMA_DIR="$root/build/data" GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME="$samples/config"
# An X display of the demo's own for the Conversions window, exported before the bus starts: the
# bus hands its environment to the converter it activates. Without Xvfb the window is left out.
unset WAYLAND_DISPLAY DISPLAY
if command -v Xvfb >/dev/null; then
  mkdir -p build/demo
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$samples/display" 2>/dev/null &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null; rm -rf "$samples"' EXIT
  for _ in $(seq 100); do [[ -s "$samples/display" ]] && break; sleep 0.1; done
  [[ -s "$samples/display" ]] && export DISPLAY=":$(head -1 "$samples/display")"
  export GTK_A11Y=none  # the private bus has no accessibility bus
fi
# dbus-daemon's own chatter (activation notices, fd limits) is left out, and so are GLib's notice
# that this private bus has no notification server to show the converter's notifications and the
# converter's note that its bus went away (the private bus ends with the demo).
dbus-run-session --config-file="$samples/bus.conf" -- bash -c run_on_private_bus \
  2> >(grep -v -e '^dbus-daemon\[' -e 'unable to send notifications through' \
               -e 'the session bus connection was lost' >&2)

echo
echo "== what was made, read by independent tools"
for picture in "$samples/My Photos/"*.jpg; do
  echo "$(basename "$picture"): $(vipsheader "$picture")"
done
echo "Converted/beach.webp: $(vipsheader "$samples/My Photos/Converted/beach.webp")"
pdfinfo "$samples/My Photos/beach.pdf" | grep -E '^(Pages|Page size|Producer|Creator):'
unzip -l "$samples/My Photos.zip"
for clip in "$samples/Clips/harbour.gif" "$samples/Clips/harbour (720p).mp4" "$samples/Clips/walk"*.mp4; do
  echo "$(basename "$clip"): $(ffprobe -v error -show_entries stream=codec_name,width,height:format=duration \
    -of compact=p=0:nk=0 "$clip" | tr '\n' ' ')"
done
pdfinfo "$samples/Letters/report.pdf" | grep -E '^(Pages|Page size|Producer):'
pdftotext "$samples/Letters/report.pdf" - | sed -n 1,3p  # reads it all: no SIGPIPE under pipefail
