#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Checks one tolvane-top run: its JSON lines, its textfile, and what a real
node_exporter serves from that textfile. Exits non-zero with the reasons."""

import argparse
import json
import math
import os
import socket
import subprocess
import sys
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

EPS = 1e-6
problems = []


def check(condition, message):
    if not condition:
        problems.append(message)
    return condition


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def check_samples(lines, expected_count, max_package_joules, host):
    samples = []
    for n, line in enumerate(lines):
        try:
            samples.append(json.loads(line))
        except json.JSONDecodeError as e:
            problems.append(f"line {n + 1} is not JSON ({e}): {line!r}")
    check(len(samples) == expected_count, f"{len(samples)} samples, expected {expected_count}")
    last_cycles = {}
    for n, s in enumerate(samples):
        where = f"sample {n + 1}"
        check(s.get("schema_version") == 1, f"{where}: schema_version {s.get('schema_version')}")
        check(s.get("host") == host, f"{where}: host {s.get('host')!r}, expected {host!r}")
        for key in ("time_unix_seconds", "interval_seconds", "mode", "tracking_client",
                    "package_energy_joules", "package_watts", "desync_total", "switches_total",
                    "covered", "cpus_without_baseline", "unattributed_energy_joules", "packages",
                    "dram", "uids"):
            check(key in s, f"{where}: no {key}")
        check(s.get("mode") == "tracking" and s.get("tracking_client") is None,
              f"{where}: mode {s.get('mode')}, tracking client {s.get('tracking_client')}")
        check(s.get("covered") in (True, False), f"{where}: covered {s.get('covered')}")
        package_rows = {}
        held_back = []
        for row in s.get("packages", []):
            check(set(row) == {"package", "energy_joules", "watts", "unattributed_joules",
                               "uncharged_cycles"}, f"{where}: package row {row}")
            package_rows[row.get("package")] = row.get("energy_joules")
            if is_number(row.get("energy_joules")):
                check(is_number(row.get("unattributed_joules"))
                      and 0 <= row["unattributed_joules"] <= row["energy_joules"],
                      f"{where}: package row {row}")
                held_back.append(row.get("unattributed_joules", 0))
        if held_back:
            check(s.get("unattributed_energy_joules") == round(sum(held_back), 6),
                  f"{where}: unattributed_energy_joules {s.get('unattributed_energy_joules')} "
                  f"is not the sum of the packages'")
        measured = [e for e in package_rows.values() if is_number(e)]
        check(s.get("package_energy_joules") == (round(sum(measured), 6) if measured else None),
              f"{where}: package_energy_joules {s.get('package_energy_joules')} is not the sum "
              f"of {package_rows}")
        interval = s.get("interval_seconds")
        if not check(is_number(interval) and interval > 0, f"{where}: interval {interval}"):
            continue
        package = s.get("package_energy_joules")
        if check(is_number(package) and package >= 0, f"{where}: package energy {package}"):
            check(abs(s["package_watts"] - package / interval) <= 1e-3 * max(1, package / interval),
                  f"{where}: package_watts {s['package_watts']} != {package} J / {interval} s")
        check(isinstance(s.get("desync_total"), int) and s["desync_total"] >= 0,
              f"{where}: desync_total {s.get('desync_total')}")
        uids = s.get("uids", [])
        share_sum = 0.0
        energy_sum = 0.0
        for u in uids:
            # A UID no user has is null, never its number in a string.
            for key, kind in (("uid", int), ("user", (str, type(None))),
                              ("energy_joules", (int, float)), ("watts", (int, float)),
                              ("share", (int, float)), ("cycles", int)):
                check(isinstance(u.get(key), kind), f"{where}: uid entry {u}: bad {key}")
            check(u.get("user") != str(u.get("uid")), f"{where}: user is the UID in {u}")
            if problems:
                continue
            check(u["watts"] >= 0 and u["energy_joules"] >= 0, f"{where}: negative energy {u}")
            check(0 <= u["share"] <= 1, f"{where}: share outside 0..1 {u}")
            check(abs(u["watts"] - u["energy_joules"] / interval)
                  <= 1e-3 * max(1, u["energy_joules"] / interval),
                  f"{where}: watts != energy / interval in {u}")
            if is_number(package) and package > 0:
                check(abs(u["share"] - u["energy_joules"] / package) <= 1e-5,
                      f"{where}: share != energy / package in {u}")
            check(u["cycles"] >= last_cycles.get(u["uid"], 0),
                  f"{where}: cycle total of UID {u['uid']} went down")
            last_cycles[u["uid"]] = u["cycles"]
            share_sum += u["share"]
            energy_sum += u["energy_joules"]
            parts = u.get("packages", [])
            check(abs(sum(part["energy_joules"] for part in parts) - u["energy_joules"]) <= EPS,
                  f"{where}: UID {u['uid']}'s packages do not add up to its energy: {u}")
            for part in parts:
                check(is_number(package_rows.get(part["package"])),
                      f"{where}: UID {u['uid']} has a share of unmeasured package {part}")
        check(share_sum <= 1 + EPS, f"{where}: shares sum to {share_sum}")
        if is_number(package):
            unattributed = s.get("unattributed_energy_joules") or 0
            check(energy_sum + unattributed <= package + EPS,
                  f"{where}: UIDs got {energy_sum} J and {unattributed} J went to none of "
                  f"{package} J")
        watts = [u["watts"] for u in uids if is_number(u.get("watts"))]
        check(watts == sorted(watts, reverse=True), f"{where}: not sorted by watts: {watts}")
    # The counter advanced all along, and root (this test) ran: energy was
    # attributed to someone.
    total_uid = sum(u["energy_joules"] for s in samples for u in s.get("uids", [])
                    if is_number(u.get("energy_joules")))
    total_package = sum(s["package_energy_joules"] for s in samples
                        if is_number(s.get("package_energy_joules")))
    check(total_uid > 0, "no energy was attributed to any UID")
    check(total_package <= max_package_joules + EPS,
          f"package energy {total_package} J exceeds the {max_package_joules} J written")
    return samples


def expected_metrics(samples):
    """What the textfile must hold after the run: sums of the deltas, the
    latest cycle totals and the last sample's time."""
    uid_energy = {}
    package_energy = {}
    unattributed = {}
    cycles = {}
    users = {}
    for s in samples:
        for row in s.get("packages", []):
            key = str(row["package"])
            package_energy[key] = package_energy.get(key, 0.0) + (row["energy_joules"] or 0)
            unattributed[key] = unattributed.get(key, 0.0) + (row["unattributed_joules"] or 0)
        for u in s.get("uids", []):
            for part in u.get("packages", []):
                key = (str(u["uid"]), str(part["package"]))
                uid_energy[key] = uid_energy.get(key, 0.0) + part["energy_joules"]
            cycles[(str(u["uid"]),)] = u["cycles"]
            users[str(u["uid"])] = u["user"]
    return {
        "uids": uid_energy,
        "packages": package_energy,
        "unattributed": unattributed,
        "uncovered": sum(1 for s in samples if s.get("covered") is False),
        "cycles": cycles,
        "users": users,
        "desync": samples[-1]["desync_total"] if samples else None,
        "switches": samples[-1]["switches_total"] if samples else None,
        "timestamp": samples[-1]["time_unix_seconds"] if samples else None,
    }


def series(families, source, name, kind, labels):
    """The samples of one family as {label values: value}."""
    family = families.get(name[:-len("_total")] if kind == "counter" else name)
    if not check(family is not None and family.type == kind, f"{source}: no {kind} {name}"):
        return {}
    values = {}
    for sample in family.samples:
        if sample.name != name:
            continue
        check(set(sample.labels) == set(labels), f"{source}: {name} labels {sample.labels}")
        values[tuple(sample.labels.get(label) for label in labels)] = sample.value
    return values


def compare_values(source, name, served, expected, tolerance=2 * EPS):
    check(set(served) == set(expected),
          f"{source}: {name} series {sorted(served)} != {sorted(expected)}")
    for key, value in expected.items():
        if key in served:
            check(abs(served[key] - value) <= tolerance,
                  f"{source}: {name}{key} = {served[key]}, expected {value}")


def compare(text, expected, source, version):
    families = {f.name: f for f in text_string_to_metric_families(text)}
    compare_values(source, "tolvane_uid_energy_joules_total",
                   series(families, source, "tolvane_uid_energy_joules_total", "counter",
                          ("uid", "package")), expected["uids"])
    compare_values(source, "tolvane_package_energy_joules_total",
                   series(families, source, "tolvane_package_energy_joules_total", "counter",
                          ("package",)),
                   {(p,): v for p, v in expected["packages"].items()})
    compare_values(source, "tolvane_uid_cycles_total",
                   series(families, source, "tolvane_uid_cycles_total", "counter",
                          ("uid",)), expected["cycles"], tolerance=0)
    # The user names, once per UID: no user label where the JSON has null.
    info = families.get("tolvane_uid_info")
    served_users = {}
    if check(info is not None and info.type == "gauge", f"{source}: no gauge tolvane_uid_info"):
        for sample in info.samples:
            check(sample.value == 1 and set(sample.labels) <= {"uid", "user"},
                  f"{source}: tolvane_uid_info sample {sample}")
            served_users[sample.labels.get("uid")] = sample.labels.get("user")
    check(served_users == expected["users"],
          f"{source}: tolvane_uid_info {served_users} != {expected['users']}")
    compare_values(source, "tolvane_desync_total",
                   series(families, source, "tolvane_desync_total", "counter", ()),
                   {(): expected["desync"]})
    compare_values(source, "tolvane_switches_total",
                   series(families, source, "tolvane_switches_total", "counter", ()),
                   {(): expected["switches"]})
    compare_values(source, "tolvane_unattributed_energy_joules_total",
                   series(families, source, "tolvane_unattributed_energy_joules_total", "counter",
                          ("package",)),
                   {(p,): v for p, v in expected["unattributed"].items()})
    compare_values(source, "tolvane_uncovered_samples_total",
                   series(families, source, "tolvane_uncovered_samples_total", "counter", ()),
                   {(): expected["uncovered"]})
    compare_values(source, "tolvane_build_info",
                   series(families, source, "tolvane_build_info", "gauge", ("version",)),
                   {(version,): 1})
    compare_values(source, "tolvane_last_sample_timestamp_seconds",
                   series(families, source, "tolvane_last_sample_timestamp_seconds", "gauge", ()),
                   {(): expected["timestamp"]}, tolerance=1e-3)
    for absent in ("tolvane_uid_dram_energy_joules", "tolvane_dram_energy_joules"):
        check(absent not in families, f"{source}: {absent} without a DRAM subzone")
    if source == "node_exporter":
        errors = families.get("node_textfile_scrape_error")
        check(errors is not None and all(s.value == 0 for s in errors.samples),
              f"node_exporter reports a textfile scrape error: {errors and errors.samples}")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape_node_exporter(binary, directory):
    # The free port is only free when it is chosen: another process may take it
    # before node_exporter binds it, so a start that fails is retried on a new
    # port.
    err = b""
    for _ in range(3):
        port = free_port()
        process = subprocess.Popen(
            [binary, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
             "--collector.textfile", f"--collector.textfile.directory={directory}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while process.poll() is None and time.monotonic() < deadline:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics",
                                                timeout=2) as r:
                        return r.read().decode()
                except OSError:
                    time.sleep(0.1)
            if process.poll() is None:  # running, but never answered
                break
        finally:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            err = process.stderr.read()
    problems.append(f"node_exporter did not serve /metrics: {err.decode()}")
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", required=True)
    parser.add_argument("--textfile", required=True)
    parser.add_argument("--samples", type=int, required=True)
    parser.add_argument("--max-package-joules", type=float, required=True)
    parser.add_argument("--user-of-uid-0", required=True)
    parser.add_argument("--promtool", required=True)
    parser.add_argument("--node-exporter", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()

    with open(args.json) as f:
        lines = [line for line in f.read().split("\n") if line]
    samples = check_samples(lines, args.samples, args.max_package_joules, socket.gethostname())
    expected = expected_metrics(samples)
    root_name = expected["users"].get("0")
    check(root_name == args.user_of_uid_0,
          f"UID 0 is called {root_name!r}, expected {args.user_of_uid_0!r}")
    with open(args.textfile) as f:
        text = f.read()
    compare(text, expected, "textfile", args.version)

    with open(args.textfile, "rb") as f:
        lint = subprocess.run([args.promtool, "check", "metrics"], stdin=f,
                              capture_output=True, text=True, timeout=30)
    check(lint.returncode == 0,
          f"promtool check metrics: exit {lint.returncode}: {lint.stdout}{lint.stderr}")

    served = scrape_node_exporter(args.node_exporter, os.path.dirname(args.textfile))
    if served is not None:
        compare(served, expected, "node_exporter", args.version)

    if problems:
        print("\n".join(problems))
        return 1
    uids = ", ".join(f"{uid} on {package}={value:.6f} J"
                     for (uid, package), value in sorted(expected["uids"].items()))
    packages = ", ".join(f"{p}={v:.6f} J" for p, v in sorted(expected["packages"].items()))
    print(f"checked {len(samples)} samples, textfile, promtool and node_exporter: "
          f"packages {packages}, UIDs {uids}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
