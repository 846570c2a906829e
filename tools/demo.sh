#!/bin/sh
# Shows kavel on sample arrays in a throwaway root while a resync advances.
# Ctrl-C ends it and removes the root.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
fixtures=$top/tests/check/fixtures
root=$(mktemp -d "${TMPDIR:-/tmp}/kavel-demo.XXXXXX")
loop=

cleanup() {
	[ -z "$loop" ] || kill "$loop" 2>/dev/null || :
	rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

chmod 755 "$root"
mkdir -p "$root/proc" "$root/sys/block/md127/md"
cp "$top/kavel" "$root/kavel"
cp "$fixtures/mounts" "$root/proc/mounts"
echo resync >"$root/sys/block/md127/md/sync_action"

# A RAID1 resyncing at 200 MB/s beside the degraded RAID5 of the fixtures.
total=976630464 synced=0 speed=204800
write_mdstat() {
	permille=$((synced / (total / 1000)))
	bar=$(printf '%*s' $((permille / 50)) '' | tr ' ' '=')
	dots=$(printf '%*s' $((20 - permille / 50)) '' | tr ' ' '.')
	left=$(((total - synced) / speed))
	{
		echo 'Personalities : [raid1] [raid6] [raid5] [raid4] '
		echo 'md127 : active raid1 sdb1[1] sda1[0]'
		echo "      $total blocks super 1.2 [2/2] [UU]"
		printf '      [%s>%s]  resync =%3d.%d%% (%d/%d) finish=%d.%dmin speed=%dK/sec\n' \
		    "$bar" "$dots" $((permille / 10)) $((permille % 10)) \
		    "$synced" "$total" $((left / 60)) $((left % 60 / 6)) "$speed"
		echo '      bitmap: 6/8 pages [24KB], 65536KB chunk'
		echo
		sed '1d;$d' "$fixtures/raid5-recovery.mdstat"
		echo 'unused devices: <none>'
	} >"$root/proc/mdstat.new"
	mv "$root/proc/mdstat.new" "$root/proc/mdstat"
}
write_mdstat
while sleep 1; do
	# Time-lapse: 2% a second, so that the bar visibly moves.
	synced=$((synced + total / 50))
	[ "$synced" -lt "$total" ] || synced=0
	write_mdstat
done &
loop=$!

if [ "$(id -u)" -eq 0 ]; then
	chroot "$root" /kavel
else
	unshare --map-root-user --root "$root" /kavel
fi
