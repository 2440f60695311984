#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The report of scripts/rollout-sim.sh: how every install ended, what the
edge and the origin did, and whether the goals hold. Reads the run's files in
--report DIR and writes report.md and summary.json there."""
import argparse
import collections
import json
import os
import re
import sys

# The installer's download failures: each names the object it could not get.
DOWNLOAD_MESSAGES = (
    "Failed to download KorvaneLauncher.exe: ",
    "Failed to download release channel: ",
    "Failed to download launcher manifest: ",
    "Failed to download launcher binary: ",
)
TITLE = "Korvane Client: "
CLK_TCK = os.sysconf("SC_CLK_TCK")


def pct(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(round(q / 100.0 * len(v) + 0.5)) - 1))
    return v[k]


def floats(text):
    return [float(x) for x in text.split()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--report", required=True)
    ap.add_argument("--players", type=int, required=True)
    ap.add_argument("--launcher-kib", type=int, required=True)
    ap.add_argument("--edge-config", required=True)
    ap.add_argument("--head-cache-control", default="")
    ap.add_argument("--head-cache-seconds", type=float, default=0)
    ap.add_argument("--wave-cold", required=True)
    ap.add_argument("--rollout", required=True)
    ap.add_argument("--push", required=True)
    ap.add_argument("--origin-stop", default="")
    ap.add_argument("--faults", default="")
    ap.add_argument("--rtt", default="")
    ap.add_argument("--check", type=int, default=0)
    a = ap.parse_args()
    d = a.report

    installs = []
    with open(os.path.join(d, "installs.tsv")) as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) < 8:
                continue
            installs.append({
                "player": int(p[0]), "seq": int(p[1]), "phase": p[2], "t0": float(p[3]), "t1": float(p[4]),
                "rc": int(p[5]), "before": p[6], "after": p[7], "msg": p[8].strip() if len(p) > 8 else "",
            })
    installs.sort(key=lambda i: i["t0"])
    t_roll0, t_roll1 = floats(a.rollout)
    push0, push1 = floats(a.push)
    outage = floats(a.origin_stop) if a.origin_stop.strip() else []
    # nginx counts max-age in whole seconds: a response may be served up to one second past it.
    fresh_after = push1 + a.head_cache_seconds + (1.0 if a.head_cache_seconds > 0 else 0.0)

    def build_of(v):
        m = re.match(r"ok (\d+)$", v)
        return int(m.group(1)) if m else None

    problems = collections.Counter()   # what must never happen
    messages = collections.Counter()
    for i in installs:
        i["dur"] = i["t1"] - i["t0"]
        i["build"] = build_of(i["after"]) if i["rc"] == 0 else None
        if not i["after"].startswith("ok"):
            problems["the folder does not verify after the run: " + i["after"]] += 1
        if i["rc"] == 0:
            if i["build"] in (None, 0):
                problems["exit 0 without an installed build"] += 1
        else:
            text = i["msg"][len(TITLE):] if i["msg"].startswith(TITLE) else i["msg"]
            key = re.sub(r"[0-9a-f]{64}", "{sha}", text)
            messages[key] += 1
            if not any(text.startswith(m) for m in DOWNLOAD_MESSAGES):
                problems["a failure without a download message: " + key] += 1
            if i["after"] != i["before"]:
                problems["a failed install changed the folder"] += 1

    phases = collections.OrderedDict()
    for name in ("wave-cold", "rollout", "wave-after"):
        ph = [i for i in installs if i["phase"] == name]
        ok = [i for i in ph if i["rc"] == 0]
        phases[name] = {
            "installs": len(ph), "ok": len(ok), "failed": len(ph) - len(ok),
            "old_build": sum(1 for i in ok if i["build"] == 1), "new_build": sum(1 for i in ok if i["build"] == 2),
            "wall_s": (max(i["t1"] for i in ph) - min(i["t0"] for i in ph)) if ph else 0.0,
            "p50_s": pct([i["dur"] for i in ok], 50), "p99_s": pct([i["dur"] for i in ok], 99),
            "max_s": max((i["dur"] for i in ok), default=float("nan")),
        }

    # The rollout: which build each install got, against when it started.
    ok_all = [i for i in installs if i["rc"] == 0]
    old_after_push = [i for i in ok_all if i["build"] == 1 and i["t0"] >= push1]
    late_old = [i for i in ok_all if i["build"] == 1 and i["t0"] >= fresh_after]
    last_old_start = max((i["t0"] for i in ok_all if i["build"] == 1), default=None)
    first_new = min((i["t0"] for i in ok_all if i["build"] == 2), default=None)
    new_build = {
        "push_s": push1 - push0,
        "push_end_at_s": push1 - t_roll0,
        "installs_started_after_push_with_old_build": len(old_after_push),
        "installs_started_after_push": sum(1 for i in installs if i["t0"] >= push1 and i["phase"] == "rollout"),
        "stale_for_s": max(0.0, last_old_start - push1) if last_old_start is not None else 0.0,
        "first_new_build_start_after_push_s": (first_new - push1) if first_new is not None else None,
        "installs_started_after_cache_time_with_old_build": len(late_old),
    }
    if late_old:
        problems["an install started after the push's end plus the head's cache time got the old build"] += len(late_old)

    # When installs failed, against the push's end.
    failed_after = [i["t0"] - push1 for i in installs if i["rc"] != 0 and i["phase"] == "rollout"]
    new_build["failed_from_s"] = min(failed_after, default=None)
    new_build["failed_to_s"] = max(failed_after, default=None)

    out = {}
    if len(outage) >= 2:
        o0, o1 = outage[0], outage[1]
        during = [i for i in installs if i["t1"] >= o0 and i["t0"] <= o1]
        out = {"from_s": o0 - t_roll0, "to_s": o1 - t_roll0, "installs_overlapping": len(during),
               "failed": sum(1 for i in during if i["rc"] != 0),
               "old_build": sum(1 for i in during if i["rc"] == 0 and i["build"] == 1)}

    after = phases["wave-after"]
    if after["installs"] < a.players or after["ok"] < a.players or after["new_build"] < a.players:
        problems["not every player installs the new build after the rollout"] += 1

    # The edge's access log: which requests reached the origin.
    kinds = collections.OrderedDict((k, collections.Counter()) for k in ("head", "root launcher", "manifest", "blob", "other"))
    per_object = collections.Counter()
    statuses = collections.Counter()
    line_re = re.compile(r'^(\S+) (\d+) "([^"]*)" (\S+) (\d+) (\S+) "([^"]*)" "([^"]*)"$')
    with open(os.path.join(d, "edge-access.log")) as f:
        for line in f:
            m = line_re.match(line.strip())
            if not m:
                continue
            status, cache, uri, size, upstream = int(m.group(2)), m.group(3), m.group(4), int(m.group(5)), m.group(7)
            kind = ("head" if uri == "/channels/release.json" else "root launcher" if uri == "/download/KorvaneLauncher.exe"
                    else "manifest" if uri.startswith("/manifests/") else "blob" if uri.startswith("/v1/blobs/") else "other")
            c = kinds[kind]
            c["requests"] += 1
            c["bytes"] += size
            statuses[f"{kind} {status} {cache}"] += 1
            to_origin = 0 if upstream in ("", "-") else len(upstream.split(","))
            c["origin"] += to_origin
            if to_origin:
                c["origin_bytes"] += size
            else:
                c["edge"] += 1
            if kind in ("manifest", "blob"):
                per_object[uri] += to_origin
    imm_req = kinds["manifest"]["requests"] + kinds["blob"]["requests"]
    imm_edge = kinds["manifest"]["edge"] + kinds["blob"]["edge"]
    all_bytes = sum(c["bytes"] for c in kinds.values())
    origin_bytes = sum(c["origin_bytes"] for c in kinds.values())
    edge = {
        "requests": sum(c["requests"] for c in kinds.values()),
        "origin_requests": sum(c["origin"] for c in kinds.values()),
        "immutable_requests": imm_req,
        "immutable_served_by_edge": imm_edge,
        "immutable_hit_ratio": imm_edge / imm_req if imm_req else float("nan"),
        "max_origin_requests_per_immutable_object": max(per_object.values(), default=0),
        "immutable_objects": len(per_object),
        "bytes_served": all_bytes,
        "bytes_served_by_edge_share": 1 - origin_bytes / all_bytes if all_bytes else float("nan"),
        "by_kind": {k: dict(v) for k, v in kinds.items() if v},
        "statuses": dict(sorted(statuses.items())),
    }
    goals = {
        "all installs of the last wave complete with the new build": after["ok"] == a.players and after["new_build"] == a.players,
        "every install ends with a complete build (old or new, never mixed)": not any(
            k.startswith(("the folder", "exit 0")) for k in problems),
        "every failure is a download message and leaves the previous install intact": not any(
            k.startswith(("a failure without", "a failed install")) for k in problems),
        "every install started after push end + head cache time gets the new build": not late_old,
        # Each object's first fill must reach the origin: below 100 requests per
        # object those alone exceed 1%, and the next goal covers them.
        "at least 99% of immutable requests served by the edge": imm_req > 0 and (
            imm_edge / imm_req >= 0.99 or imm_req < 100 * len(per_object)),
        "the origin sees at most one request per immutable object": edge["max_origin_requests_per_immutable_object"] <= 1,
    }

    # Resources: the last sample of each process.
    last = {}
    with open(os.path.join(d, "resources.tsv")) as f:
        for line in f:
            ns, pid, comm, ticks, hwm = line.rstrip("\n").split("\t")
            last[(ns, pid)] = (comm.strip("()"), int(ticks), int(hwm))
    res = collections.defaultdict(lambda: {"cpu_s": 0.0, "peak_rss_mib_max": 0.0, "peak_rss_mib_sum": 0.0, "processes": 0})
    for (ns, _), (comm, ticks, hwm) in last.items():
        r = res[f"{ns}/{comm}"]
        r["cpu_s"] += ticks / CLK_TCK
        r["peak_rss_mib_max"] = max(r["peak_rss_mib_max"], hwm / 1024)
        r["peak_rss_mib_sum"] += hwm / 1024
        r["processes"] += 1

    summary = {
        "players": a.players, "launcher_kib": a.launcher_kib, "edge_config": a.edge_config,
        "head_cache_control": a.head_cache_control, "faults": a.faults, "round_trip": a.rtt, "phases": phases, "new_build": new_build,
        "origin_outage": out, "failures": dict(messages.most_common()), "problems": dict(problems), "edge": edge,
        "resources": dict(sorted(res.items())), "goals": goals,
    }
    with open(os.path.join(d, "summary.json"), "w") as f:
        json.dump(summary, f, indent=2, sort_keys=False)

    L = []
    L.append(f"# Rollout: {a.players} players, edge config {a.edge_config}")
    L.append("")
    L.append(f"Head and root launcher: `Cache-Control: {a.head_cache_control}`; launcher {a.launcher_kib} KiB; faults: {a.faults}; "
             f"round trip player-edge: {a.rtt}")
    L.append("")
    L.append("| phase | installs | ok | failed | old build | new build | wall s | p50 s | p99 s | max s |")
    L.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for name, p in phases.items():
        L.append(f"| {name} | {p['installs']} | {p['ok']} | {p['failed']} | {p['old_build']} | {p['new_build']} | "
                 f"{p['wall_s']:.2f} | {p['p50_s']:.3f} | {p['p99_s']:.3f} | {p['max_s']:.3f} |")
    L.append("")
    nb = new_build
    first = nb["first_new_build_start_after_push_s"]
    L.append(f"Push of build 2: {nb['push_s']:.2f} s, ended {nb['push_end_at_s']:.1f} s into the rollout. "
             f"Of the {nb['installs_started_after_push']} rollout installs started after its end, "
             f"{nb['installs_started_after_push_with_old_build']} got build 1, "
             f"the last {nb['stale_for_s']:.2f} s after it; the first install with build 2 started "
             + (f"{first:+.2f} s" if first is not None else "never") + " from it. "
             f"Old build after push end + head cache time ({a.head_cache_seconds:g} s): "
             f"{nb['installs_started_after_cache_time_with_old_build']}.")
    if new_build["failed_from_s"] is not None:
        L.append("")
        L.append(f"Failed installs of the rollout started from {new_build['failed_from_s']:+.1f} s to "
                 f"{new_build['failed_to_s']:+.1f} s from the push's end.")
    if out:
        L.append("")
        L.append(f"Origin stopped {out['from_s']:.1f}-{out['to_s']:.1f} s: {out['installs_overlapping']} installs overlapped it, "
                 f"{out['failed']} failed, {out['old_build']} got build 1.")
    L.append("")
    L.append(f"Edge: {edge['requests']} requests, {edge['origin_requests']} reached the origin; immutable "
             f"{imm_edge}/{imm_req} served by the edge ({100 * edge['immutable_hit_ratio']:.2f}%), at most "
             f"{edge['max_origin_requests_per_immutable_object']} origin request(s) per immutable object "
             f"({edge['immutable_objects']} objects); {100 * edge['bytes_served_by_edge_share']:.2f}% of "
             f"{all_bytes / 2**20:.1f} MiB served from the cache.")
    L.append("")
    L.append("| kind | requests | served by the edge | to the origin | MiB |")
    L.append("| --- | ---: | ---: | ---: | ---: |")
    for k, c in kinds.items():
        if c:
            L.append(f"| {k} | {c['requests']} | {c['edge']} | {c['origin']} | {c['bytes'] / 2**20:.1f} |")
    L.append("")
    L.append("| process | count | CPU s | peak RSS MiB (largest) | peak RSS MiB (sum) |")
    L.append("| --- | ---: | ---: | ---: | ---: |")
    for k, r in sorted(res.items()):
        L.append(f"| {k} | {r['processes']} | {r['cpu_s']:.1f} | {r['peak_rss_mib_max']:.0f} | {r['peak_rss_mib_sum']:.0f} |")
    if messages:
        L.append("")
        L.append("Failed installs, by message:")
        for m, n in messages.most_common(12):
            L.append(f"- {n} x {m}")
    if problems:
        L.append("")
        L.append("Never to happen, but did:")
        for m, n in problems.most_common():
            L.append(f"- {n} x {m}")
    L.append("")
    L.append("Goals:")
    for g, okay in goals.items():
        L.append(f"- [{'x' if okay else ' '}] {g}")
    text = "\n".join(L) + "\n"
    with open(os.path.join(d, "report.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
    sys.stdout.write(f"report: {d}/report.md\n")
    if a.check and not all(goals.values()):
        print("rollout-sim: goals missed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
