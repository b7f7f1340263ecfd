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
insmod "$modules/e1000.ko" || echo "init: cannot load e1000"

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
