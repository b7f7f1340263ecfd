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
# The modules of a driver, or of the network, in the order vm/build-image listed them.
load() {
    [ -f "$modules/$1.load" ] || return 0
    while read -r m; do
        name=${m%.ko}
        [ -d "/sys/module/$(echo "$name" | tr - _)" ] && continue
        insmod "$modules/$m" || echo "init: cannot load $name"
    done < "$modules/$1.load"
}
load "$driver"
# A picture sent from the host arrives in a burst far faster than the emulated CPU draws it. The
# virtio card (with a 1024-entry ring, cheap to emulate) and a 16 MiB default socket buffer for the
# server (which sets no socket option) hold a whole 1280x720 picture until it is drawn.
load net
echo 16777216 > /proc/sys/net/core/rmem_max
echo 16777216 > /proc/sys/net/core/rmem_default

# Cleared only once it is the device: writing to the path before a driver made the node would
# leave a plain file there.
for i in $(seq 50); do [ -c /dev/fb0 ] && break; sleep 0.1; done
for bind in /sys/class/vtconsole/vtcon*/bind; do echo 0 > "$bind"; done
[ -c /dev/fb0 ] && dd if=/dev/zero of=/dev/fb0 bs=65536 2>/dev/null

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
