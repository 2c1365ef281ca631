#!/bin/sh
# Builds the guest's initramfs: busybox-static, the few modules that mount the host's root over
# virtio-9p, and an /init that mounts it read-only and hands over to the rig's guest script.
# Usage: make_initramfs.sh KERNEL_VERSION OUTPUT
set -eu
version="$1"
output="$2"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin" "$work/modules" "$work/proc" "$work/sys" "$work/dev" "$work/newroot"
cp /bin/busybox "$work/bin/busybox"
for applet in sh mount insmod mkdir switch_root sleep echo cat poweroff; do
    ln -s busybox "$work/bin/$applet"
done
# The modules in the order modprobe would load them (their dependencies first), each once.
: >"$work/modules/order"
for module in virtio_pci 9pnet_virtio 9p; do
    modprobe -S "$version" --show-depends "$module" | while read -r verb path _; do
        [ "$verb" = insmod ] || continue
        name="$(basename "$path")"
        if ! grep -qx "$name" "$work/modules/order"; then
            cp "$path" "$work/modules/$name"
            echo "$name" >>"$work/modules/order"
        fi
    done
done
cp "$here/initramfs_init.sh" "$work/init"
chmod 755 "$work/init"
(cd "$work" && find . | busybox cpio -o -H newc 2>/dev/null) >"$output.tmp"
mv "$output.tmp" "$output"
