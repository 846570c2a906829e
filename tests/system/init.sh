#!/bin/busybox sh
# /init of the system test's guest: builds md arrays on loop devices, drives
# md127 through every sync action, runs kavel beside each state and once on
# the virtual console, and prints what kavel wrote and what the driver
# published, each file base64-encoded between marker lines. Each build of
# kavel in / (kavel-ARCH, with its probes) runs beside the others, and what
# it wrote is named ARCH/FILE.

/bin/busybox --install -s /bin
export PATH=/bin:/sbin MDADM_NO_UDEV=1 MDADM_NO_SYSTEMCTL=1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
exec </dev/console >/dev/console 2>&1
echo 1 >/proc/sys/kernel/printk
echo "=== SYSTEM $(uname -r) $(uname -m)"

fail() {
	echo "=== FAILED $*"
	poweroff -f
}

# Older busybox has no base64 applet.
if command -v base64 >/dev/null; then
	encode() { base64 "$1"; }
else
	encode() { uuencode -m "$1" /dev/stdout | sed '1d;$d'; }
fi

emit() {
	echo "=== BEGIN $1"
	encode "$2"
	echo "=== END $1"
}

action() {
	cat /sys/block/md127/md/sync_action
}

# wait_for TENTHS WHAT COMMAND...: runs COMMAND every tenth of a second
# until it succeeds, TENTHS times at most; fails saying WHAT, with md's
# state, where it never does.
wait_for() {
	tries=$1 what=$2
	shift 2
	i=0
	until "$@"; do
		i=$((i + 1))
		[ "$i" -lt "$tries" ] || fail "$what: md127 shows $(action)," \
		    "sync_completed $(cat /sys/block/md127/md/sync_completed)," \
		    "resync_start $(cat /sys/block/md127/md/resync_start):" \
		    "$(tr '\n' ' ' </proc/mdstat)"
		sleep 0.1
	done
}

shows() {
	[ "$(action)" = "$1" ]
}

# Waits until md127's sync action reads $1.
await() {
	wait_for 300 "md127 never showed $1" shows "$1"
}

# Asks md127 for a sync action and waits until it shows.
request() {
	echo "$1" >/sys/block/md127/md/sync_action || fail "echo $1 >sync_action"
	await "$1"
}

# Syncs run this fast, in KiB/s: slow enough to last while kavel watches.
speed() {
	echo "$1" >/proc/sys/dev/raid/speed_limit_max
	echo "$1" >/proc/sys/dev/raid/speed_limit_min
}

# Lets every running sync finish at full speed, and md127's resync where it
# has yet to start (resync_start is not none): from 7.x, a resync unfrozen
# restarts a while later, reading idle meanwhile, and a repair stopped
# goes on as a resync.
settle() {
	speed 1000000
	wait_for 1200 "the syncs did not finish" settled
	speed 1000
}

settled() {
	! grep -qE '(resync|recovery|check|reshape) *=|PENDING|DELAYED' /proc/mdstat &&
	    shows idle &&
	    [ "$(cat /sys/block/md127/md/resync_start)" = none ]
}

# What the driver itself publishes, to set kavel's pages against.
snap() {
	cat /proc/mdstat >"/tmp/$1.mdstat"
	cat /proc/mounts >"/tmp/$1.mounts"
	cat /sys/block/md127/md/sync_action >"/tmp/$1.sync" 2>/dev/null ||
	    : >"/tmp/$1.sync"
	for f in mdstat mounts sync; do
		emit "$1.$f" "/tmp/$1.$f"
	done
}

now() {
	cut -d' ' -f1 /proc/uptime
}

builds=$(cd / && echo kavel-* | sed 's/kavel-//g')

# Their runs lie between the two uptimes in $1.time: pages may be counted
# against it.
start_kavel() {
	now >"/tmp/$1.time"
	for b in $builds; do
		"/kavel-$b" >"/tmp/$b.$1.pages" 2>"/tmp/$b.$1.err" &
		echo $! >"/tmp/$b.pid"
	done
}

stop_kavel() {
	for b in $builds; do
		kavel=$(cat "/tmp/$b.pid")
		grep -E '^(Uid|Gid|Groups|NoNewPrivs|Seccomp):' "/proc/$kavel/status" \
		    >"/tmp/$b.$1.status"
		kill "$kavel"
		wait "$kavel"
	done
	now >>"/tmp/$1.time"
	emit "$1.time" "/tmp/$1.time"
	for b in $builds; do
		for f in status err pages; do
			emit "$b/$1.$f" "/tmp/$b.$1.$f"
		done
	done
}

# scenario NAME SECONDS: kavel's pages over that time, the driver's files
# around them.
scenario() {
	snap "$1.before"
	start_kavel "$1"
	sleep "$2"
	stop_kavel "$1"
	snap "$1.after"
}

for m in $(cat /modules/order); do
	case $m in
	*-loop.ko) args=max_loop=16 ;;
	*) args= ;;
	esac
	# shellcheck disable=SC2086
	insmod "/modules/$m" $args || fail "insmod $m"
done
speed 1000

# Each disk's size, as the host asks for this machine's memory.
disk=$(sed -n 's/.*kavel\.disk=\([^ ]*\).*/\1/p' /proc/cmdline)
for i in 0 1 2 3 4 5 6 7 8 9; do
	truncate -s "${disk:-64M}" "/tmp/disk$i"
	losetup "/dev/loop$i" "/tmp/disk$i" || fail "losetup $i"
done

# A mount line wider than the console, to see it wrapped there.
mnt=/mnt/a-mount-point-whose-line-in-the-mount-table-is-wider-than-the-console
mkdir -p "$mnt"

# md127 new, so it resyncs; md0 beside it, a RAID5 in its initial recovery.
mdadm --create /dev/md127 --metadata=1.2 --run --level=1 \
    --raid-devices=2 /dev/loop0 /dev/loop1 || fail "mdadm --create md127"
mdadm --create /dev/md0 --metadata=1.2 --run --level=5 \
    --raid-devices=3 /dev/loop2 /dev/loop3 /dev/loop4 || fail "mdadm --create md0"
# The probe connects to a listener of its own on 127.0.0.1.
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up || fail "lo up"

# What kavel's own confinement refuses on this kernel, tried by the probe
# as root, beside md127 (it opens a member) and with a terminal of its own:
# with Landlock alone, and with the system call filter; then a fault the C
# library ends with abort(), under the filter, with SIGABRT blocked and
# ignored, and how it ended.
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts || fail "mount devpts"
for b in $builds; do
	for p in landlock filter; do
		mkdir "/tmp/probe-$p-$b"
		(cd "/tmp/probe-$p-$b" && "/probe-$p-$b" /dev/loop0) >"/tmp/probe.$p" 2>&1 ||
		    fail "probe-$p-$b: $(cat "/tmp/probe.$p")"
		emit "$b/probe.$p" "/tmp/probe.$p"
	done
	for how in blocked ignored; do
		(cd "/tmp/probe-filter-$b" && "/probe-filter-$b" -a $how) 2>/tmp/probe.abort
		echo "status $?" >>/tmp/probe.abort
		emit "$b/probe.abort-$how" /tmp/probe.abort
	done
done

mke2fs -q /dev/md127 >/dev/null || fail "mke2fs"
mount -t ext2 /dev/md127 "$mnt" || fail "mount"
await resync
scenario resync 2.5

request frozen
scenario frozen 2.5

# Unfrozen, the resync goes on; then every array is idle and still.
echo idle >/sys/block/md127/md/sync_action
settle
await idle
scenario idle 2

# The same page on the virtual console, read back cell by cell while kavel
# is still drawing it there.
snap console
for b in $builds; do
	"/kavel-$b" >/dev/tty1 2>/tmp/console.err &
	kavel=$!
	sleep 2
	head -c 4 /dev/vcsa1 >/tmp/console.size
	cat /dev/vcsu1 >/tmp/console.screen1
	sleep 0.3
	cat /dev/vcsu1 >/tmp/console.screen2
	kill "$kavel"
	wait "$kavel"
	for f in size screen1 screen2 err; do
		emit "$b/console.$f" "/tmp/console.$f"
	done
done

request check
sleep 1
scenario check 3

request idle
request repair
sleep 1
scenario repair 2.5
echo idle >/sys/block/md127/md/sync_action
settle

# A member fails while kavel watches.
snap fail.before
start_kavel fail
sleep 1.5
mdadm /dev/md127 --fail /dev/loop1 >/dev/null || fail "mdadm --fail"
sleep 2
stop_kavel fail
snap fail.after

# The failed member replaced by a spare, which md rebuilds.
mdadm /dev/md127 --remove /dev/loop1 >/dev/null || fail "mdadm --remove"
mdadm /dev/md127 --add /dev/loop5 >/dev/null || fail "mdadm --add"
await recover
sleep 1
scenario recover 2.5
settle

umount "$mnt"
mdadm --stop /dev/md127 >/dev/null || fail "mdadm --stop md127"
scenario stopped 2.5

# md127 again, as a RAID5 of three grown by a fourth member.
mdadm --create /dev/md127 --metadata=1.2 --run --assume-clean --level=5 \
    --raid-devices=3 /dev/loop6 /dev/loop7 /dev/loop8 || fail "mdadm --create md127 raid5"
mke2fs -q /dev/md127 >/dev/null || fail "mke2fs raid5"
mount -t ext2 /dev/md127 "$mnt" || fail "mount raid5"
mdadm /dev/md127 --add /dev/loop9 >/dev/null || fail "mdadm --add loop9"
mdadm --grow /dev/md127 --raid-devices=4 --backup-file=/tmp/md127.grow ||
    fail "mdadm --grow"
await reshape
sleep 1
scenario reshape 2.5

umount "$mnt"
# md would otherwise wait in its reboot notifier.
mdadm --stop /dev/md127 >/dev/null
mdadm --stop /dev/md0 >/dev/null
echo "=== DONE"
poweroff -f
