#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Turns the JSON of bench_poll_cost and bench_proc_scan into the tables of
the Benchmarks section, with the ratios the targets are stated in."""
import json
import sys

UNIT = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        b["us"] = b["real_time"] * UNIT[b["time_unit"]]
        runs[b["run_name"]] = b
    return data["context"], runs


def verdict(ok):
    return "met" if ok else "MISSED"


def poll_tables(path):
    ctx, runs = load(path)
    print(f"Cost per poll ({ctx.get('machine', '?')}; per-UID map max_entries "
          f"{ctx.get('uid_map_max_entries', '?')}; medians of the repetitions)\n")
    print("| UIDs | bare walk µs | read_uid_cpu_cycles µs | ÷ walk | syscalls (2N+1) | allocs "
          "| power delta steady µs | changing µs | changing ÷ cycles | syscalls | allocs |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    notes = []
    for n in (16, 256, 1024, 4096):
        walk = runs[f"bare_walk/uids:{n}"]
        cyc = runs[f"read_uid_cpu_cycles/uids:{n}"]
        steady = runs[f"read_uid_power_delta/steady/uids:{n}"]
        chg = runs[f"read_uid_power_delta/changing/uids:{n}"]
        r_walk = cyc["us"] / walk["us"]
        r_pd = chg["us"] / cyc["us"]
        print(f"| {n} | {walk['us']:.1f} | {cyc['us']:.1f} | {r_walk:.3f} | "
              f"{cyc['syscalls']:.0f} ({2 * n + 1}) | {cyc['allocs']:.0f} | {steady['us']:.1f} | "
              f"{chg['us']:.1f} | {r_pd:.3f} | {chg['syscalls']:.0f} | {chg['allocs']:.0f} |")
        notes.append(f"- {n} UIDs: read_uid_cpu_cycles ÷ walk {r_walk:.3f} (target ≤ 1.05: "
                     f"{verdict(r_walk <= 1.05)}), syscalls {cyc['syscalls']:.0f} vs 2N+1 = "
                     f"{2 * n + 1} ({verdict(round(cyc['syscalls']) == 2 * n + 1)}); "
                     f"power delta ÷ cycles {r_pd:.3f} (target ≤ 1.10: {verdict(r_pd <= 1.10)}), "
                     f"syscalls {chg['syscalls']:.0f} vs 2N+3 = {2 * n + 3}")
    print()
    print("\n".join(notes))

    print("\nPer-UID map capacity (tolvane-load --max-uids; preallocated PERCPU_HASH, "
          "buckets = max_entries rounded up to a power of two)\n")
    print("| max_entries | UIDs | bare walk µs | read_uid_cpu_cycles µs |")
    print("|---|---|---|---|")
    for cap in (256, 1024, 2048, 4096, 10240, 65536):
        for n in (16, 1024):
            key = f"capacity/bare_walk/max_entries:{cap}/uids:{n}"
            if key not in runs:
                continue
            cyc = runs[f"capacity/read_uid_cpu_cycles/max_entries:{cap}/uids:{n}"]
            print(f"| {cap} | {n} | {runs[key]['us']:.1f} | {cyc['us']:.1f} |")

    print("\nCandidates (tuning)\n")
    print("| UIDs | read_uid_cpu_cycles µs | snapshot reserved µs (allocs) "
          "| batched lookup µs (syscalls) |")
    print("|---|---|---|---|")
    for n in (16, 256, 1024, 4096):
        cyc = runs[f"read_uid_cpu_cycles/uids:{n}"]
        res = runs[f"tuning/cpu_cycles_reserved/uids:{n}"]
        bat = runs[f"tuning/batch_walk/uids:{n}"]
        print(f"| {n} | {cyc['us']:.1f} | {res['us']:.1f} ({res['allocs']:.0f}) | "
              f"{bat['us']:.1f} ({bat['syscalls']:.0f}) |")


def proc_tables(path):
    ctx, runs = load(path)
    scan = runs["proc_scan"]
    poll = runs["kiln_read_uid_power_delta"]
    cyc = runs["kiln_read_uid_cpu_cycles"]
    print(f"\nAgainst a /proc scan ({ctx.get('population', '?')}; counter: "
          f"{ctx.get('counter', '?')})\n")
    print("| poll | µs | processes / pairs |")
    print("|---|---|---|")
    print(f"| /proc scan (stat + status of every PID) | {scan['us']:.1f} | "
          f"{scan['processes']:.0f} processes, {scan['uids']:.0f} UIDs |")
    print(f"| kiln_read_uid_power_delta | {poll['us']:.1f} | {poll['pairs']:.0f} pairs |")
    print(f"| kiln_read_uid_cpu_cycles | {cyc['us']:.1f} | {cyc['pairs']:.0f} pairs |")
    ratio = scan["us"] / poll["us"]
    print(f"\n/proc scan ÷ power-delta poll: {ratio:.0f}× (target ≥ 10×: {verdict(ratio >= 10)})")


if __name__ == "__main__":
    for arg in sys.argv[1:]:
        kind, path = arg.split("=", 1)
        {"poll": poll_tables, "proc": proc_tables}[kind](path)
