#!/bin/busybox sh
# The init of the fbcanvas VM: brings up a real framebuffer and the network, clears the screen,
# and runs the server with its standard output and error on the serial console, each line marked
# "stdout: " or "stderr: ", then "fbcanvas exit status N" when it ends.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

modules=/lib/modules
driver=vesafb
for word in $(cat /proc/cmdline); do
    case "$word" in fbcanvas.driver=*) driver=${word#fbcanvas.driver=} ;; esac
done
if [ "$driver" = bochs ]; then
    for m in drm drm_kms_helper ttm drm_ttm_helper drm_vram_helper bochs; do
        insmod "$modules/$m.ko" || echo "init: cannot load $m"
    done
fi
# A picture sent from the host arrives in a burst far faster than the emulated CPU draws it. The
# virtio card (with a 1024-entry ring, cheap to emulate) and a 16 MiB default socket buffer for the
# server (which sets no socket option) hold a whole 1280x720 picture until it is drawn.
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci failover \
    net_failover virtio_net; do
    insmod "$modules/$m.ko" || echo "init: cannot load $m"
done
echo 16777216 > /proc/sys/net/core/rmem_max
echo 16777216 > /proc/sys/net/core/rmem_default

for i in $(seq 50); do [ -e /dev/fb0 ] && break; sleep 0.1; done
for bind in /sys/class/vtconsole/vtcon*/bind; do echo 0 > "$bind"; done
[ -e /dev/fb0 ] && dd if=/dev/zero of=/dev/fb0 bs=65536 2>/dev/null

ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0

mkfifo /out /err
(while IFS= read -r line; do echo "stdout: $line"; done < /out) &
(while IFS= read -r line; do echo "stderr: $line"; done < /err) &
echo "init: starting fbcanvas ($driver)"
/bin/fbcanvas > /out 2> /err
status=$?
wait
echo "fbcanvas exit status $status"
poweroff -f
