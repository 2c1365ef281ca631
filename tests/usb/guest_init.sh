#!/bin/bash
# The rig's guest, as its first process after the initramfs: the host's root is mounted
# read-only, so everything that is written goes to tmpfs. Loads the USB drivers, starts
# systemd-udevd, runs the cases and powers the machine off, whatever they answer.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1
# The system's ports are on, as for any user: they are the guest's own USB devices.
unset CORVANE_SYSTEM_PORTS CORVANE_VIRTUAL_PORTS CORVANE_NETWORK_PORTS
arg() {
    local word
    for word in $(cat /proc/cmdline); do
        [[ "$word" == "$1="* ]] && echo "${word#"$1="}"
    done
}

# The host's root stays visible at /mnt: the guest's own tmpfs folders below cover the host's
# /tmp, /run and /var/tmp, and a source or build folder there (a clone in /tmp) is bound back
# at its own path.
mount --bind / /mnt
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=755 tmpfs /run
mount -t tmpfs -o mode=755 tmpfs /var/tmp 2>/dev/null
for folder in "$(arg rig.source)" "$(arg rig.build)"; do
    case "$folder" in
        /tmp/* | /run/* | /var/tmp/*)
            mkdir -p "$folder" && mount --bind "/mnt$folder" "$folder" ||
                echo "rig: cannot reach $folder in the guest"
            ;;
    esac
done
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm

modprobe configfs && mount -t configfs configfs /sys/kernel/config
for module in virtio_console xhci_pci ftdi_sio cdc_acm libcomposite usb_f_acm; do
    modprobe "$module" || echo "rig: cannot load $module"
done
# Two dummy controllers: two gadgets can be plugged at once.
modprobe dummy_hcd num=2 || echo "rig: cannot load dummy_hcd"

/lib/systemd/systemd-udevd --daemon --resolve-names=never
udevadm trigger --type=subsystems --action=add
udevadm trigger --type=devices --action=add
udevadm settle --timeout=180

python3 "$(arg rig.source)/tests/usb/guest_cases.py" --build "$(arg rig.build)" \
    --source "$(arg rig.source)" --filter "$(arg rig.filter)"
echo "rig: guest cases ended with status $?"
echo o >/proc/sysrq-trigger
sleep 60
