#!/bin/sh
# The guest's first process: loads the virtio-9p modules, mounts the host's root read-only and
# starts the rig's guest script there (its path is given on the kernel's command line as
# rig.init=PATH).
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do
    insmod "/modules/$module"
done </modules/order
guest_init=""
for word in $(cat /proc/cmdline); do
    case "$word" in
        rig.init=*) guest_init="${word#rig.init=}" ;;
    esac
done
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000 hostroot /newroot; then
    echo "rig: cannot mount the host's root over 9p"
    poweroff -f
fi
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
mount --move /dev /newroot/dev
exec switch_root /newroot /bin/bash "$guest_init"
