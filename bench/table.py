#!/usr/bin/env python3
"""Turns fbcanvas_bench's JSON output into the one table tools/bench prints."""
import json
import statistics
import sys
from collections import defaultdict


time_to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def main(path, title="fbcanvas benchmarks"):
    runs = json.load(open(path))["benchmarks"]
    runs = [r for r in runs if r.get("run_type", "iteration") == "iteration"]
    machine = json.load(open(path))["context"]

    draw = defaultdict(list)
    loopback = defaultdict(list)
    picture = defaultdict(list)
    encode = defaultdict(list)
    stream = []
    for r in runs:
        parts = r["run_name"].split("/")
        if parts[0] == "draw":
            ns_per_pixel = 1e9 / r["items_per_second"]
            draw[tuple(parts[1:5])].append(ns_per_pixel)
        elif parts[0] == "loopback":
            loopback[parts[5]].append(r)
        elif parts[0] == "picture":
            picture["/".join(parts[1:4])].append(r["real_time"] * time_to_ms[r["time_unit"]])
        elif parts[0] == "encode":
            encode[parts[2]].append(r)
        elif parts[0] == "stream":
            stream.append(r)

    print(f"{title}: {machine.get('num_cpus')} CPUs at {machine.get('mhz_per_cpu')} MHz, "
          f"{machine.get('host_name')}, {machine.get('date')}")
    print()
    print("1. Draw cost on a 1920x1080 memory framebuffer, ns per pixel (median of runs)")
    floors = {key[1]: statistics.median(v) for key, v in draw.items() if key[0] == "floor"}
    print(f"   {'type':<6}{'bpp':>4}  {'alpha':<8} {'order':<13}{'ns/pixel':>9}{'x floor':>9}")
    for bpp in ("32", "24"):
        if bpp not in floors:
            continue
        print(f"   {'copy':<6}{bpp:>4}  {'opaque':<8} {'screen-order':<13}{floors[bpp]:>9.2f}{1:>9.2f}")
        for key in sorted(k for k in draw if k[0] != "floor" and k[1] == bpp):
            ns = statistics.median(draw[key])
            print(f"   {key[0]:<6}{key[1]:>4}  {key[2]:<8} {key[3]:<13}{ns:>9.2f}{ns / floors[bpp]:>9.2f}")
    if not loopback:
        return
    print()
    print("2. End to end over loopback UDP, full type-4 datagrams, 32 bpp, opaque, screen order")
    print(f"   {'loop':<8}{'datagrams/s':>13}{'Mpixel/s':>10}{'dropped':>10}   (median of {len(loopback.get('server', []))} alternating runs)")
    rates = {}
    for which in ("server", "floor"):
        rs = loopback.get(which, [])
        if not rs:
            continue
        rate = statistics.median(r["items_per_second"] for r in rs)
        mpx = statistics.median(r["Mpixel/s"] for r in rs)
        dropped = sum(r["dropped"] for r in rs)
        rates[which] = rate
        print(f"   {which:<8}{rate:>13,.0f}{mpx:>10.1f}{dropped:>10,.0f}")
    if len(rates) == 2:
        print(f"   server / floor = {rates['server'] / rates['floor']:.2f}")

    if encode or stream:
        print()
        print("3. fbcanvas-send, moving pictures at 1280x720 (one core; delta, per-pixel types, datagrams built)")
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
            print(f"   peak resident memory playing 600 frames from a pipe: {r['peak_MiB']:.1f} MiB "
                  f"(target {r['target_MiB']:.1f} MiB: 4 frames of {r['frame_MiB']:.2f} MiB + 16 MiB), "
                  f"{r['seconds']:.1f} s")
    if picture:
        print()
        print("4. Preparing pictures on one core, ms per frame (median of runs): --fit to 1280x720, --dither at 1280x720")
        for key in picture:
            print(f"   {key:<46}{statistics.median(picture[key]):>9.2f}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
