#!/usr/bin/env python3
"""Turns fbcanvas_bench's JSON output into the tables tools/bench prints."""
import json
import statistics
import sys
from collections import defaultdict

LOOPS = ("server", "one-thread", "plain", "floor", "gro-floor")
time_to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def median(values):
    return statistics.median(values) if values else float("nan")


def main(path, title="fbcanvas benchmarks"):
    data = json.load(open(path))
    runs = [r for r in data["benchmarks"] if r.get("run_type", "iteration") == "iteration"]
    machine = data["context"]

    draw = defaultdict(list)
    scalar = defaultdict(list)
    loopback = defaultdict(lambda: defaultdict(list))  # (senders, type) -> loop -> runs
    sender = {}
    idle = []
    picture = defaultdict(list)
    encode = defaultdict(list)
    stream = []
    pipeline = {}
    show = []
    video = {}
    for r in runs:
        parts = r["run_name"].split("/")
        if parts[0] == "draw":
            draw[tuple(parts[1:5])].append(1e9 / r["items_per_second"])
        elif parts[0] == "scalar":
            scalar[tuple(parts[1:5])].append(1e9 / r["items_per_second"])
        elif parts[0] == "loopback":
            loopback[(parts[1], parts[2])][parts[3]].append(r)
        elif parts[0] == "sender":
            sender[parts[1]] = r["items_per_second"]
        elif parts[0] == "idle":
            idle.append(r["cpu %"])
        elif parts[0] == "picture":
            picture["/".join(parts[1:4])].append(r["real_time"] * time_to_ms[r["time_unit"]])
        elif parts[0] == "encode":
            encode[parts[2]].append(r)
        elif parts[0] == "stream":
            stream.append(r)
        elif parts[0] == "pipeline":
            pipeline.setdefault(parts[1], []).append(r)
        elif parts[0] == "library":
            show.append(r)
        elif parts[0] == "video":
            video.setdefault(parts[3], []).append(r["real_time"] * time_to_ms[r["time_unit"]])

    print(f"{title}: {machine.get('num_cpus')} CPUs at {machine.get('mhz_per_cpu')} MHz, "
          f"{machine.get('host_name')}, {machine.get('date')}")
    print()
    print("1. Draw cost on a 1920x1080 memory framebuffer, ns per pixel (median of runs): the server's")
    print("   walk (runs of pixels a vector at a time), its ratio to a memcpy of the frame and the")
    print("   ratio it should meet, then the scalar walk (one record at a time) and its ratio to it")
    floors = {key[1]: median(v) for key, v in draw.items() if key[0] == "floor"}
    print(f"   {'type':<6}{'bpp':>4}  {'alpha':<8} {'order':<13}{'ns/pixel':>9}{'x memcpy':>9}{'target':>8}"
          f"{'scalar':>9}{'x walk':>8}")

    def target(key):
        kind, _, alpha, order = key
        if order != "screen-order":
            return "<=1.00*"
        if kind == "type4":
            return "3.5"
        return "8" if alpha == "blended" else "4"

    for bpp in ("32", "24"):
        if bpp not in floors:
            continue
        print(f"   {'memcpy':<6}{bpp:>4}  {'':<8} {'':<13}{floors[bpp]:>9.3f}{1:>9.2f}")
        for key in sorted(k for k in draw if k[0] != "floor" and k[1] == bpp):
            ns = median(draw[key])
            line = f"   {key[0]:<6}{key[1]:>4}  {key[2]:<8} {key[3]:<13}{ns:>9.3f}{ns / floors[bpp]:>9.2f}{target(key):>8}"
            if key in scalar:
                old = median(scalar[key])
                line += f"{old:>9.3f}{old / ns:>8.2f}"
            print(line)
    if scalar:
        print("   * scattered records: no slower than the scalar walk (x walk >= 1)")

    def rates(senders, type_name):
        loops = loopback.get((senders, type_name), {})
        return {loop: median([r["items_per_second"] for r in rs]) for loop, rs in loops.items()}, loops

    rounds = max((len(rs) for loops in loopback.values() for rs in loops.values()), default=0)
    if any(senders == "plain" for senders, _ in loopback):
        print()
        print("2. Ordinary senders over loopback UDP (4 threads, one datagram per message), full")
        print(f"   datagrams, 32 bpp; datagrams/s counted in the receiving loop, median of {rounds} "
              "alternating rounds")
        print(f"   {'type':<6}{'server':>11}{'one-thread':>12}{'plain':>11}{'floor':>11}{'gro-floor':>11}"
              f"{'server/floor':>14}{'plain/floor':>13}")
        for t in range(6):
            rate, _ = rates("plain", f"type{t}")
            if not rate:
                continue
            print(f"   {t:<6}" + "".join(f"{rate.get(loop, 0):>{11 if loop != 'one-thread' else 12},.0f}"
                                        for loop in LOOPS) +
                  f"{rate['server'] / rate['floor']:>14.2f}{rate['plain'] / rate['floor']:>13.2f}")

    rate, loops = rates("segmented", "type4")
    if rate:
        print()
        print("3. Segmented senders over loopback UDP (4 threads, 40 full datagrams per send with")
        print(f"   UDP_SEGMENT), full type-4 datagrams, 32 bpp, median of {rounds} alternating rounds")
        print(f"   {'loop':<12}{'datagrams/s':>13}{'Mpixel/s':>10}{'dropped':>12}")
        for loop in LOOPS:
            if loop not in rate:
                continue
            mpx = median([r["Mpixel/s"] for r in loops[loop]])
            dropped = sum(r["dropped"] for r in loops[loop])
            print(f"   {loop:<12}{rate[loop]:>13,.0f}{mpx:>10.1f}{dropped:>12,.0f}")
        print(f"   server / floor = {rate['server'] / rate['floor']:.2f}, "
              f"server / gro-floor = {rate['server'] / rate['gro-floor']:.2f}, "
              f"one-thread / floor = {rate['one-thread'] / rate['floor']:.2f}")

    if sender:
        print()
        print("4. One sender thread handing full type-4 datagrams to the kernel (loopback, unread)")
        for kind in ("plain", "segmented"):
            if kind in sender:
                label = "one per send" if kind == "plain" else "40 per send (UDP_SEGMENT)"
                print(f"   {label:<28}{sender[kind]:>13,.0f} datagrams/s")
        if len(sender) == 2:
            print(f"   segmented / plain = {sender['segmented'] / sender['plain']:.1f}")
    if idle:
        print()
        print(f"5. Server idle (both threads waiting for traffic): {median(idle):.3f}% of one core")

    if encode or stream:
        print()
        print("6. fbcanvas-send, moving pictures at 1280x720 (one core; delta, per-pixel types, datagrams built)")
        print(f"   {'pixels changed':<16}{'frames/s':>10}{'x 60 fps':>10}{'datagrams/frame':>17}{'KiB/frame':>11}")
        for key, label in (("changed10", "10%"), ("changed100", "every pixel")):
            rs = encode.get(key, [])
            if not rs:
                continue
            fps = statistics.median(r["items_per_second"] for r in rs)
            datagrams = statistics.median(r["datagrams/frame"] for r in rs)
            kib = statistics.median(r["bytes/frame"] for r in rs) / 1024
            print(f"   {label:<16}{fps:>10.0f}{fps / 60:>10.1f}{datagrams:>17,.0f}{kib:>11,.0f}")
        for r in stream[-1:]:
            print(f"   peak resident memory of fbcanvas-send playing 600 frames from a pipe: {r['peak_MiB']:.1f} MiB "
                  f"(target {r['target_MiB']:.1f} MiB: 4 frames of {r['frame_MiB']:.2f} MiB + 16 MiB), "
                  f"{r['seconds']:.1f} s")
    if picture:
        print()
        print("7. Preparing pictures on one core, ms per frame (median of runs): --fit to 1280x720, --dither at 1280x720")
        for key in picture:
            print(f"   {key:<46}{statistics.median(picture[key]):>9.2f}")
    if pipeline:
        print()
        print("8. fbcanvas-send's pipeline, a 1280x720 still to loopback (unread), one core: CPU per datagram")
        ns = {}
        for key, label in (("lone_canvas", "one canvas"), ("wall_of_two", "wall of two canvases")):
            rs = pipeline.get(key, [])
            if not rs:
                continue
            ns[key] = statistics.median(1e9 / r["items_per_second"] for r in rs)
            per_send = statistics.median(r["datagrams/send"] for r in rs)
            print(f"   {label:<24}{ns[key]:>9.0f} ns/datagram{per_send:>8.1f} datagrams/send")
        if len(ns) == 2:
            print(f"   wall / one canvas = {ns['wall_of_two'] / ns['lone_canvas']:.2f}")
    if show:
        print()
        print("9. libfbcanvas show() of a 1280x720 frame with 10% of its pixels changed (delta, types,")
        print("   batched sends to an unread loopback socket, unpaced), ms per frame (median of runs):")
        print("   to a socket that takes batched sends whole (UDP_GRO, as the server's does), and to a")
        print("   plain one (the kernel cuts each send into its datagrams on the sender's time)")
        for gro, label in ((True, "C++, GRO"), (False, "C++, plain")):
            rs = [r for r in show if ("/gro/" in r["run_name"] + "/") == gro]
            if not rs:
                continue
            ms = median([r["real_time"] * time_to_ms[r["time_unit"]] for r in rs])
            datagrams = median([r["datagrams/frame"] for r in rs])
            print(f"   {label:<12}{ms:>9.2f} ms  ({datagrams:,.0f} datagrams/frame; target 0.6 ms)")

    if video:
        print()
        print("10. A 1080p H.264 film decoded, converted and fitted to 1280x720 in RGBA, wall time per frame")
        print("    (median of runs): fbcanvas's pipeline with its threads (decoder's, libswscale's and its own,")
        print("    and the delta encode), against ffmpeg -threads 0 -vf scale=1280:720 -pix_fmt rgba to /dev/null")
        ours = median(video.get("threads", []))
        theirs = median(video.get("ffmpeg-threads-0", []))
        print(f"    {'fbcanvas':<12}{ours:>9.2f} ms  (fitted in linear light, the default)")
        if video.get("threads-gamma"):
            gamma = median(video["threads-gamma"])
            print(f"    {'gamma':<12}{gamma:>9.2f} ms  (fitted in gamma space by libswscale alone)")
        print(f"    {'ffmpeg':<12}{theirs:>9.2f} ms")
        print(f"    fbcanvas / ffmpeg = {ours / theirs:.2f} (target at most 1.2)")

if __name__ == "__main__":
    main(*sys.argv[1:3])
