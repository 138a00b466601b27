#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Watches what the converter starts while a video, a document and pictures convert at the same
# time through the real dispatch (the build's corvalin-app on a private session bus, as in
# scripts/demo.sh), and checks that every process it started is confined: each process below the
# converter, and each that left its tree on purpose (the office keeper, its warden and its office,
# found by CORVALIN_CONVERTER_PID in their environment), must show "NoNewPrivs: 1" and "Seccomp: 2"
# in /proc/PID/status whenever it is seen. Prints one line per program seen, and exits 1 when any
# process was seen unconfined.
#
#   scripts/confinement-audit.sh [BUILD_FOLDER]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
for program in corvalin corvalin-app; do
  [[ -x "$build/$program" ]] || { echo "confinement-audit: $build/$program is not built" >&2; exit 2; }
done

samples="$(mktemp -d)"
trap 'rm -rf "$samples"' EXIT
mkdir -p "$samples/Photos" "$samples/Clips" "$samples/Letters"
# Twelve photographs' worth of pictures, a 1080p video of twelve seconds, a Word document.
for i in $(seq 1 12); do
  vips sines "$samples/s.v" 3000 2000 --hfreq "$i" && vips linear "$samples/s.v" "$samples/s8.v" 120 128 --uchar
  vips colourspace "$samples/s8.v" "$samples/Photos/photo-$i.png" srgb
done
rm -f "$samples"/*.v
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=12 \
  -f lavfi -i sine=frequency=440:duration=12 -c:v libx264 -preset ultrafast -c:a aac -shortest \
  "$samples/Clips/harbour.mkv"
/usr/bin/python3 - "$samples/Letters/report.docx" <<'PY'
import sys, docx
d = docx.Document()
d.add_heading("Harbour report", 0)
for i in range(40):
    d.add_paragraph("The dunes move north by three metres a year; the gulls nest on the breakwater. " * 8)
d.save(sys.argv[1])
PY

sed "s|@SERVICEDIR@|$build/dbus-services|" "$root/data/private-session-bus.conf.in" > "$samples/bus.conf"
export build samples
export GSETTINGS_SCHEMA_DIR="$build/data" GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME="$samples/config"
# The office's slots and profiles of this run only.
export XDG_CACHE_HOME="$samples/cache"

audit_on_private_bus() {
  # The converter starts by activation with the first request; its pid comes from the bus.
  "$build/corvalin" convert --tag 0 "$samples/Photos/photo-1.png" >/dev/null
  converter="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID app.corvalin.Corvalin |
    sed -E 's/^\(uint32 ([0-9]+),\)$/\1/')"
  /usr/bin/python3 - "$converter" "$samples/seen.txt" "$samples/stop" <<'PY' &
import os, sys, time
converter, report, stop = sys.argv[1], sys.argv[2], sys.argv[3]
seen = {}  # (pid, start time) -> [name, states]
def status(pid):
    fields = {}
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields
def environ_names(pid):
    with open("/proc/%s/environ" % pid, "rb") as f:
        return f.read().split(b"\0")
marker = ("CORVALIN_CONVERTER_PID=" + converter).encode()
while not os.path.exists(stop):
    parents = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
            rest = stat[stat.rindex(")") + 2:].split()
            parents[pid] = (rest[1], rest[19])  # parent, start time
        except (OSError, ValueError, IndexError):
            pass
    def below(pid):
        hops = 0
        while pid in parents and hops < 64:
            pid = parents[pid][0]
            if pid == converter:
                return True
            hops += 1
        return False
    for pid, (parent, started) in parents.items():
        if pid == converter:
            continue
        try:
            if not below(pid) and marker not in environ_names(pid):
                continue
            fields = status(pid)
        except OSError:
            continue
        if fields.get("State", "").startswith("Z"):
            continue
        entry = seen.setdefault((pid, started), [fields.get("Name", "?"), set()])
        entry[1].add((fields.get("NoNewPrivs"), fields.get("Seccomp")))
    time.sleep(0.005)
with open(report, "w") as out:
    for (pid, _), (name, states) in sorted(seen.items(), key=lambda item: item[1][0]):
        for nnp, seccomp in sorted(states):
            out.write("%s %s %s %s\n" % (name, pid, nnp, seccomp))
PY
  sampler=$!
  sleep 0.5
  # The three kinds at once: the video to MP4 (720p), the document to PDF, the pictures to JPEG.
  "$build/corvalin" convert --tag 1 "$samples/Clips/harbour.mkv" >/dev/null &
  video=$!
  "$build/corvalin" convert --tag 0 "$samples/Letters/report.docx" >/dev/null &
  document=$!
  "$build/corvalin" convert --tag 0 "$samples/Photos/"*.png >/dev/null
  wait "$video" "$document"
  touch "$samples/stop"
  wait "$sampler"
}
export -f audit_on_private_bus
dbus-run-session --config-file="$samples/bus.conf" -- bash -c audit_on_private_bus \
  2> >(grep -v -e '^dbus-daemon\[' -e 'unable to send notifications through' \
               -e 'the session bus connection was lost' >&2)

echo "program         processes  NoNewPrivs  Seccomp"
awk '{ key = $1 " " $3 " " $4; if (!(key in count)) order[n++] = key; count[key]++ }
     END { for (i = 0; i < n; i++) { split(order[i], f, " ");
           printf "%-15s %9d  %10s  %7s\n", f[1], count[order[i]], f[2], f[3] } }' "$samples/seen.txt"
processes="$(cut -d' ' -f2 "$samples/seen.txt" | sort -u | wc -l)"
echo "$processes processes seen"
if [[ "$processes" -eq 0 ]]; then
  echo "confinement-audit: no process of the converter was seen" >&2
  exit 1
fi
if awk '$3 != "1" || $4 != "2" { bad = 1 } END { exit !bad }' "$samples/seen.txt"; then
  echo "UNCONFINED:"
  awk '$3 != "1" || $4 != "2"' "$samples/seen.txt"
  exit 1
fi
echo "every process the converter started was confined"
