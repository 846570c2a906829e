#!/bin/busybox sh
# /init of the system test's guest: builds md arrays on loop devices, runs
# kavel beside them in four scenarios, and prints what kavel wrote and what
# the driver published, each file base64-encoded between marker lines.

/bin/busybox --install -s /bin
export PATH=/bin:/sbin MDADM_NO_UDEV=1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
exec </dev/console >/dev/console 2>&1
echo 1 >/proc/sys/kernel/printk

fail() {
	echo "=== FAILED $*"
	poweroff -f
}

emit() {
	echo "=== BEGIN $1"
	base64 "$2"
	echo "=== END $1"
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

start_kavel() {
	/kavel >"/tmp/$1.pages" 2>"/tmp/$1.err" &
	kavel=$!
}

stop_kavel() {
	kill "$kavel"
	wait "$kavel"
	emit "$1.pages" "/tmp/$1.pages"
	emit "$1.err" "/tmp/$1.err"
}

for m in $(cat /modules/order); do
	insmod "/modules/$m" || fail "insmod $m"
done

# Slow enough that the syncs are still running while kavel watches them.
echo 1000 >/proc/sys/dev/raid/speed_limit_min
echo 1000 >/proc/sys/dev/raid/speed_limit_max

for i in 0 1 2 3 4; do
	truncate -s 64M "/tmp/disk$i"
	losetup "/dev/loop$i" "/tmp/disk$i" || fail "losetup $i"
done
mdadm --create /dev/md127 --metadata=1.2 --run --assume-clean --level=1 \
    --raid-devices=2 /dev/loop0 /dev/loop1 || fail "mdadm --create md127"
mdadm --create /dev/md0 --metadata=1.2 --run --level=5 \
    --raid-devices=3 /dev/loop2 /dev/loop3 /dev/loop4 || fail "mdadm --create md0"
mke2fs -q /dev/md127 >/dev/null || fail "mke2fs"
mkdir -p /mnt/data
mount -t ext2 /dev/md127 /mnt/data || fail "mount"

echo check >/sys/block/md127/md/sync_action || fail "check"
sleep 1
snap check.before
start_kavel check
sleep 3
stop_kavel check
snap check.after

echo idle >/sys/block/md127/md/sync_action
while [ "$(cat /sys/block/md127/md/sync_action)" != idle ]; do
	sleep 0.2
done
snap idle.before
start_kavel idle
sleep 2
stop_kavel idle
snap idle.after

snap fail.before
start_kavel fail
sleep 1.5
mdadm /dev/md127 --fail /dev/loop1 >/dev/null || fail "mdadm --fail"
sleep 2
stop_kavel fail
snap fail.after

umount /mnt/data
mdadm --stop /dev/md127 >/dev/null || fail "mdadm --stop md127"
snap stopped.before
start_kavel stopped
# With no mount line to flush them, pages reach the file as the buffer fills.
sleep 6
stop_kavel stopped
snap stopped.after

# md would otherwise wait in its reboot notifier.
mdadm --stop /dev/md0 >/dev/null
echo "=== DONE"
poweroff -f
