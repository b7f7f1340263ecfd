#!/usr/bin/env python3
"""Turns fbcanvas_bench's JSON output into the tables tools/bench prints."""
import json
import statistics
import sys
from collections import defaultdict

LOOPS = ("server", "one-thread", "plain", "floor", "gro-floor")


def median(values):
    return statistics.median(values) if values else float("nan")


def main(path):
    data = json.load(open(path))
    runs = [r for r in data["benchmarks"] if r.get("run_type", "iteration") == "iteration"]
    machine = data["context"]

    draw = defaultdict(list)
    loopback = defaultdict(lambda: defaultdict(list))  # (senders, type) -> loop -> runs
    sender = {}
    idle = []
    for r in runs:
        parts = r["run_name"].split("/")
        if parts[0] == "draw":
            draw[tuple(parts[1:5])].append(1e9 / r["items_per_second"])
        elif parts[0] == "loopback":
            loopback[(parts[1], parts[2])][parts[3]].append(r)
        elif parts[0] == "sender":
            sender[parts[1]] = r["items_per_second"]
        elif parts[0] == "idle":
            idle.append(r["cpu %"])

    print(f"fbcanvas benchmarks: {machine.get('num_cpus')} CPUs at {machine.get('mhz_per_cpu')} MHz, "
          f"{machine.get('host_name')}, {machine.get('date')}")
    print()
    print("1. Draw cost on a 1920x1080 memory framebuffer, ns per pixel (median of runs)")
    floors = {key[1]: median(v) for key, v in draw.items() if key[0] == "floor"}
    print(f"   {'type':<6}{'bpp':>4}  {'alpha':<8} {'order':<13}{'ns/pixel':>9}{'x floor':>9}")
    for bpp in ("32", "24"):
        if bpp not in floors:
            continue
        print(f"   {'copy':<6}{bpp:>4}  {'opaque':<8} {'screen-order':<13}{floors[bpp]:>9.2f}{1:>9.2f}")
        for key in sorted(k for k in draw if k[0] != "floor" and k[1] == bpp):
            ns = median(draw[key])
            print(f"   {key[0]:<6}{key[1]:>4}  {key[2]:<8} {key[3]:<13}{ns:>9.2f}{ns / floors[bpp]:>9.2f}")

    def rates(senders, type_name):
        loops = loopback.get((senders, type_name), {})
        return {loop: median([r["items_per_second"] for r in rs]) for loop, rs in loops.items()}, loops

    rounds = max((len(rs) for loops in loopback.values() for rs in loops.values()), default=0)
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


if __name__ == "__main__":
    main(sys.argv[1])
