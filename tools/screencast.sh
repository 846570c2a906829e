#!/bin/sh
# Records make demo in a 110x28 terminal for about ten seconds, as
# docs/demo.cast, and turns it into the animated docs/demo.svg. Then
# renders the SVG at two moments with headless Chromium, to look at.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cols=110 rows=28 seconds=10

sh "$top/tools/need" asciinema tmux chromium fonts-dejavu-core
command -v npm >/dev/null || sh "$top/tools/need" npm
tools=$(sh "$top/tools/cache" screencast)
svg_term=$tools/node_modules/.bin/svg-term
[ -x "$svg_term" ] || npm install --prefix "$tools" --no-audit --no-fund \
    svg-term-cli@2.1.1 >/dev/null

work=$(mktemp -d)
tmux="tmux -u -f /dev/null -S $work/tmux.sock"
trap '$tmux kill-server 2>/dev/null || :; rm -rf "$work"' EXIT

# A real terminal of a fixed size; Ctrl-C ends the demo as it would by hand.
LANG=C.UTF-8 $tmux new-session -d -x $cols -y $rows -c "$top" \
    "asciinema rec -q --overwrite -c 'make -s demo' $work/demo.cast"
sleep $((seconds + 1))
$tmux send-keys C-c
while $tmux has-session 2>/dev/null; do
	sleep 0.2
done

# The recording ends with the last page: make's own words after Ctrl-C go.
python3 - "$work/demo.cast" "$top/docs/demo.cast" <<'PY'
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
keep = [lines[0]]
for line in lines[1:]:
    if json.loads(line)[2].startswith("^C"):
        break
    keep.append(line)
open(sys.argv[2], "w", encoding="utf-8").write("\n".join(keep) + "\n")
PY
"$svg_term" --in "$top/docs/demo.cast" --out "$top/docs/demo.svg" --window \
    --width $cols --height $rows

# The SVG's animations paused at a moment, in headless Chromium.
out=${TMPDIR:-/tmp}/kavel-screencast
mkdir -p "$out"
python3 - "$top/docs/demo.svg" "$work/demo.html" <<'PY'
import sys
svg = open(sys.argv[1], encoding="utf-8").read()
open(sys.argv[2], "w", encoding="utf-8").write(
    "<!doctype html><body style='margin:0'>" + svg + "<script>"
    "for (const a of document.getAnimations()) {"
    " a.pause(); a.currentTime = parseFloat(location.hash.slice(1)); }"
    "</script>")
PY
for ms in 2500 8500; do
	chromium --headless --no-sandbox --disable-gpu --disable-quic \
	    --no-first-run --disable-background-networking \
	    --disable-component-update --disable-sync \
	    --user-data-dir="$work/chromium" --hide-scrollbars \
	    --window-size=1140,720 --virtual-time-budget=1000 \
	    --screenshot="$out/at-$ms.png" "file://$work/demo.html#$ms" 2>/dev/null
done
ls -l "$top/docs/demo.cast" "$top/docs/demo.svg"
echo "screencast: look at $out/at-2500.png and $out/at-8500.png"
