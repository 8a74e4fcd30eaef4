#!/usr/bin/env python3
"""Turns the result lines of one bench/run.sh run into docs/benchmarks.md and
the gnuplot input of docs/benchmarks.png.

Usage: report.py RESULTS MARKDOWN PLOT_PREFIX   (writes PLOT_PREFIX.gp, .png via gnuplot)
"""
import math
import sys

MIB = 1024 * 1024


def load(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            if not key:
                continue
            try:
                values[key] = float(value)
            except ValueError:
                values[key] = value
    return values


class Report:
    def __init__(self, r):
        self.r = r
        self.lines = []
        self.goals = []  # (text, met)
        self.higher = []  # plot rows: label, value, goal or None, met or None
        self.lower = []

    def get(self, key):
        v = self.r.get(key)
        return v if isinstance(v, float) else math.nan

    def out(self, text=""):
        self.lines.append(text)

    def goal(self, text, met):
        self.goals.append((text, met))
        return mark(met)

    def table(self, head, rows):
        self.out("| " + " | ".join(head) + " |")
        self.out("|" + "|".join("---" for _ in head) + "|")
        for row in rows:
            self.out("| " + " | ".join(row) + " |")
        self.out()


def mark(met):
    if met is None:
        return "—"
    return "**met**" if met else "**missed**"


def num(v, digits=2):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "n/a"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    return f"{v:.{digits}f}"


def ratio(a, b):
    if a is None or b is None or math.isnan(a) or math.isnan(b) or b == 0:
        return math.nan
    return a / b


def at_least(value, goal):
    return None if math.isnan(value) else value >= goal


def at_most(value, goal):
    return None if math.isnan(value) else value <= goal


def relay(rep):
    g = rep.get
    paths = ["direct", "program", "nginx"]
    names = {"direct": "direct (the limit)", "program": "the program's /obs", "nginx": "nginx"}
    rep.out("## 1. Relay throughput and latency")
    rep.out()
    rep.out(
        "One upstream server (`bench/upstream.cpp`) answers the opening handshake with 101, "
        "sends one greeting byte and then echoes or swallows raw bytes. The client "
        "(`bench/relay_client.cpp`) reaches it directly, through the program's "
        "`/obs?host=127.0.0.1&port=…`, and through nginx configured as a WebSocket reverse "
        f"proxy ({num(g('machine.nginx_workers'), 0)} workers, `proxy_buffer_size 64k`, "
        "`proxy_buffers 8 64k`). "
        "After the handshake the client speaks raw TCP, which both relays copy blindly. "
        "Rounds alternate the three paths so that drifting load hits each alike; the figure "
        "is the median over rounds (wall-clock time). Set-up runs from `connect` to the first "
        "byte the upstream sends right behind its 101 (as OBS greets a new client); set-ups "
        "take milliseconds, so they alternate the paths in short rounds of their own, "
        f"{num(g('relay.direct.setup_count') / max(1, g('relay.setup_rounds')), 0)} set-ups "
        "each. CPU is "
        "the relay process's own user + system time from "
        "`/proc/PID/stat` (nginx: master and workers), per GiB that crossed it. Machine CPU "
        "is the busy time of all cores from `/proc/stat` over exactly the timed transfers "
        "(client, relay, upstream and the kernel's network work; session set-up and teardown "
        "left out), per GiB; the idle share is the part of the cores' time nobody used."
    )
    rep.out()
    rows = []
    metrics = [
        ("One way, 64 KiB writes (GB/s)", "oneway_gbps", 2),
        ("Echoed, each direction (GB/s)", "echo_gbps", 2),
        ("100 sessions at once, total (GB/s)", "conc_gbps", 2),
        ("100 sessions: slowest session (s)", "conc_slowest_s", 2),
        ("Round trip of 64 bytes, p50 (µs)", "rtt_p50_us", 1),
        ("Round trip of 64 bytes, p99 (µs)", "rtt_p99_us", 1),
        ("Session set-up, connect to first byte, p50 (µs)", "setup_p50_us", 0),
        ("Session set-up, p99 (µs)", "setup_p99_us", 0),
        ("CPU s per GiB, one way", "oneway_cpu_s_per_gib", 3),
        ("CPU s per GiB, echoed", "echo_cpu_s_per_gib", 3),
        ("CPU s per GiB, 100 sessions", "conc_cpu_s_per_gib", 3),
        ("Machine CPU s per GiB, one way", "oneway_machine_cpu_s_per_gib", 3),
        ("Machine CPU s per GiB, echoed", "echo_machine_cpu_s_per_gib", 3),
        ("Machine CPU s per GiB, 100 sessions", "conc_machine_cpu_s_per_gib", 3),
        ("Idle share of the cores, one way", "oneway_idle_share", 2),
        ("Idle share of the cores, echoed", "echo_idle_share", 2),
        ("Idle share of the cores, 100 sessions", "conc_idle_share", 2),
    ]
    for label, key, digits in metrics:
        rows.append([label] + [num(g(f"relay.{p}.{key}"), digits) for p in paths])
    rep.table(["", *[names[p] for p in paths]], rows)
    bulk = g("relay.direct.rtt_count")
    rep.out(
        f"Round trips: {num(bulk, 0)} per path (pooled over the rounds). "
        f"Set-ups: {num(g('relay.direct.setup_count'), 0)} per path. "
        "Direct has no relay process, so no CPU figure."
    )
    rep.out()

    rows = []
    for label, key, short in [
        ("One way", "oneway_gbps", "one way"),
        ("Echoed", "echo_gbps", "echoed"),
        ("100 sessions", "conc_gbps", "100 sessions"),
    ]:
        prog = g(f"relay.program.{key}")
        vs_direct = ratio(prog, g(f"relay.direct.{key}"))
        vs_nginx = ratio(prog, g(f"relay.nginx.{key}"))
        m1 = rep.goal(f"Relay throughput {short}: ≥ 0.8 of direct ({num(vs_direct)})",
                      at_least(vs_direct, 0.8))
        m2 = rep.goal(f"Relay throughput {short}: ≥ nginx ({num(vs_nginx)})", at_least(vs_nginx, 1.0))
        rows.append([label, num(vs_direct), "≥ 0.80", m1, num(vs_nginx), "≥ 1.00", m2])
        rep.higher.append((f"{short}\\nvs direct", vs_direct, 0.8))
        rep.higher.append((f"{short}\\nvs nginx", vs_nginx, 1.0))
    rep.out("Throughput ratios (the program over each peer, same run):")
    rep.out()
    rep.table(["", "÷ direct", "goal", "", "÷ nginx", "goal", ""], rows)

    direct = g("relay.direct.rtt_p50_us")
    against_nginx(
        rep,
        "Added p50 round trip",
        "added p50 RTT",
        "Added p50 round trip over direct",
        g("relay.program.rtt_p50_us") - direct,
        g("relay.nginx.rtt_p50_us") - direct,
        1,
    )
    against_nginx(
        rep,
        "Session set-up p50",
        "set-up p50",
        "Session set-up p50",
        g("relay.program.setup_p50_us"),
        g("relay.nginx.setup_p50_us"),
        0,
    )
    cpu = ratio(g("relay.program.oneway_cpu_s_per_gib"), g("relay.nginx.oneway_cpu_s_per_gib"))
    rep.out(f"CPU per GiB relayed one way, the program over nginx: {num(cpu)}.")
    rep.out()
    relay_budget(rep)


def against_nginx(rep, goal, plot_label, table_title, prog, nginx, digits):
    """A time of the program's that should be at most nginx's: a goal, a
    bar of the plot and a table row."""
    r = ratio(prog, nginx)
    m = rep.goal(
        f"{goal} ≤ nginx's ({num(prog, digits)} µs vs {num(nginx, digits)} µs)",
        at_most(prog, nginx) if not math.isnan(nginx) else None,
    )
    rep.lower.append((f"{plot_label}\\nvs nginx", r, 1.0))
    rep.table(
        [table_title, "the program", "nginx", "ratio", "goal", ""],
        [["µs", num(prog, digits), num(nginx, digits), num(r), "≤ 1.00", m]],
    )


def relay_budget(rep):
    """What 0.8 of direct asks of the machine, against what relaying costs it."""
    g = rep.get
    cores = g("machine.nproc")
    gib = 1024 ** 3
    rows = []
    # (label, key, bytes moved per byte of the throughput figure)
    for label, key, both in [("One way", "oneway", 1), ("Echoed", "echo", 2),
                             ("100 sessions", "conc", 1)]:
        target_gib_s = 0.8 * g(f"relay.direct.{key}_gbps") * 1e9 * both / gib
        rows.append([
            label,
            num(g(f"relay.direct.{key}_idle_share"), 2),
            num(g(f"relay.direct.{key}_machine_cpu_s_per_gib"), 3),
            num(cores / target_gib_s, 3),
            num(g(f"relay.program.{key}_machine_cpu_s_per_gib"), 3),
            num(g(f"relay.nginx.{key}_machine_cpu_s_per_gib"), 3),
        ])
    rep.out(
        "What 0.8 of direct asks of this machine: every relayed byte crosses loopback TCP "
        f"twice, and the client, the upstream and the relay share {num(cores, 0)} cores. "
        "At 0.8 of direct, a relayed GiB may cost the machine at most the cores' time over "
        "that rate (the budget, reached only if no core is ever idle). Where a path costs "
        "more than the budget, the cores cannot carry it at that rate. Machine CPU in s "
        "per GiB:"
    )
    rep.out()
    rep.table(
        ["", "direct: idle share", "direct", "budget at 0.8 of direct", "via the program",
         "via nginx"],
        rows,
    )


def folder(rep):
    g = rep.get
    rep.out("## 2. Folder refresh")
    rep.out()
    rep.out(
        f"A tree of {num(g('tree.files'), 0)} profile files ({num(g('tree.bytes') / MIB, 1)} MiB, "
        "100 group folders, each with 80 files and two second-level folders of 10), warm in "
        "the page cache. In process (`bench/folder.cpp`): `kelvane::share::scan` with the "
        "cache already filled (a refresh with nothing changed) against a bare walk that "
        "lists the same two levels and calls `fstatat` on each file (the limit); the first "
        "full scan (read, validate, hash, cache every file) against one `cat` process given "
        "every file, output to /dev/null (GNU cat maps a fresh 128 KiB buffer per file, "
        "which makes it slow per small file). Times are CPU time (user + system) of the "
        "scanning thread and of the `cat` process, so waiting for a core on the shared "
        "machine does not count; medians."
    )
    rep.out()
    walk, refresh = g("folder.walk_ms"), g("folder.refresh_ms")
    first, cat = g("folder.first_scan_ms"), g("folder.cat_ms")
    r1, r2 = ratio(refresh, walk), ratio(first, cat)
    m = rep.goal(f"Refresh ≤ 1.5 × bare walk ({num(r1)})", at_most(r1, 1.5))
    rep.lower.append(("refresh\\nvs bare walk", r1, 1.5))
    rep.lower.append(("first scan\\nvs cat", r2, None))
    rep.table(
        ["", "the program (ms)", "limit (ms)", "ratio", "goal", ""],
        [
            ["Refresh, nothing changed / bare walk", num(refresh), num(walk), num(r1), "≤ 1.50", m],
            ["First full scan / `cat` > /dev/null", num(first), num(cat), num(r2), "—", "—"],
        ],
    )
    rep.out(
        "Through the process: a panel's hello with sync, until the snapshot (`all`, "
        f"{num(g('tree.snapshot_bytes') / MIB, 1)} MiB) has arrived: the first one after start "
        f"(full scan + snapshot) {num(g('tree.first_hello_ms'))} ms; later ones (refresh with "
        f"nothing changed + snapshot) {num(g('tree.hello_ms'))} ms (median)."
    )
    rep.out()


def json_section(rep):
    g = rep.get
    rep.out("## 3. JSON and versions")
    rep.out()
    rep.out(
        "Three generated documents (`bench/json.cpp`): number-heavy (rows of 16 integers, "
        "decimals and exponents), string-heavy (objects with long strings, escapes and UTF-8), "
        "deeply nested (records of 1,000 nested objects). `kelvane::json::valid` against "
        "simdjson's DOM parse of the same bytes (simdjson "
        f"{rep.r.get('machine.simdjson', '?')}, kernel `{rep.r.get('json.simdjson_impl', '?')}`; "
        "its parse is its validation, padding prepared outside the timing). GB/s = 10⁹ bytes/s "
        "of the thread's CPU time, medians. `validUtf8` (the second half of a profile's content check) is shown for "
        "reference."
    )
    rep.out()
    rows = []
    for doc in ["numbers", "strings", "nested"]:
        ours = g(f"json.{doc}.valid_gbps")
        theirs = g(f"json.{doc}.simdjson_gbps")
        r = ratio(ours, theirs)
        m = rep.goal(f"JSON validation {doc}: ≥ 0.3 of simdjson ({num(r)})", at_least(r, 0.3))
        rep.higher.append((f"JSON {doc}\\nvs simdjson", r, 0.3))
        extra = ""
        if doc == "strings":
            extra = rep.goal(f"JSON validation strings ≥ 1 GB/s ({num(ours)})", at_least(ours, 1.0))
        rows.append([doc, num(g(f"json.{doc}.mib"), 0), num(ours), num(theirs), num(r), m,
                     extra or "—", num(g(f"json.{doc}.utf8_gbps"))])
    rep.table(["document", "MiB", "valid (GB/s)", "simdjson (GB/s)", "ratio (goal ≥ 0.3)", "",
               "≥ 1 GB/s", "validUtf8 (GB/s)"], rows)
    version = g("version.gbps")
    ossl = g("openssl.sha256_gbps")
    r = ratio(ossl, version)
    m = rep.goal(f"version of 48 MiB within 1.1 of OpenSSL's hash ({num(r)})", at_most(r, 1.1))
    rep.lower.append(("version time\\nvs openssl", r, 1.1))
    rep.out(
        "`kelvane::share::version` of a 48 MiB file (thread CPU time, median) against "
        "`openssl speed -evp sha256 -bytes 50331648` (same block size; it too divides by "
        "its user CPU time); the in-process `SHA256()` call is shown for reference."
    )
    rep.out()
    rep.table(
        ["", "version (GB/s)", "openssl speed (GB/s)", "SHA256() in process (GB/s)",
         "time ratio", "goal", ""],
        [["48 MiB", num(version), num(ossl), num(g("version.sha256_inproc_gbps")), num(r),
          "≤ 1.10", m]],
    )


def writes(rep):
    g = rep.get
    rep.out("## 4. Writes and fan-out")
    rep.out()
    rep.out(
        "A 2 KiB profile replaced again and again with the version last seen. Through the "
        "program (`bench/panels.cpp`, request sent to `wrote` received; the program always "
        "flushes before the rename), in a folder of 100 profiles and in the 10,000-file "
        "tree (where the 1.5 s refresh competes for the worker). In process, "
        "`kelvane::share::applyWrite` with `Durability::flush` and `noFlush`, alternating. "
        f"Filesystem: {rep.r.get('machine.fs', '?')}."
    )
    rep.out()
    rep.table(
        ["Write round trip", "p50 (ms)", "p99 (ms)", "count"],
        [
            ["through the program, 100-file folder (flush)", num(g("small.write_p50_ms")),
             num(g("small.write_p99_ms")), num(g("small.write_count"), 0)],
            ["through the program, 10,000-file tree (flush)", num(g("tree.write_p50_ms")),
             num(g("tree.write_p99_ms")), num(g("tree.write_count"), 0)],
            ["in process, flush before rename", num(g("write.inproc_flush_p50_ms")),
             num(g("write.inproc_flush_p99_ms")), num(g("write.inproc_count"), 0)],
            ["in process, no flush", num(g("write.inproc_noflush_p50_ms")),
             num(g("write.inproc_noflush_p99_ms")), num(g("write.inproc_count"), 0)],
        ],
    )
    rep.out(
        f"Fan-out: {num(g('small.fanout_panels'), 0)} ready panels (hello with sync, snapshot "
        "received) and one more that writes; from the write request until every panel has "
        f"the `changed` notice: {num(g('small.fanout_all_ms'))} ms (median of "
        f"{num(g('small.fanout_half_ms'))} ms for half of them; the writer's own `wrote` after "
        f"{num(g('small.fanout_wrote_ms'))} ms), median over the writes."
    )
    rep.out()
    p99 = g("flood.flood_save_p99_ms")
    met = rep.goal(f"Save p99 ≤ 1 s while another panel floods stale writes ({num(p99)} ms)",
                   at_most(p99, 1000))
    rep.out(
        "A flood: one panel sends stale writes (a wrong `base`) at a 47 MiB profile saved an "
        "hour ago, as fast as the program takes them, and reads the conflicts, each carrying "
        "the whole file. Another panel saves a 2 KiB profile "
        f"{num(g('flood.flood_save_count'), 0)} times, each after its last reply. The flood "
        f"sent {num(g('flood.flood_stale_sent'), 0)} writes and got "
        f"{num(g('flood.flood_stale_answered'), 0)} conflicts meanwhile; a save not answered "
        f"within 120 s ends the run and counts at 120 s ({num(g('flood.flood_save_late'), 0)} "
        "such)."
    )
    rep.out()
    rep.table(
        ["Save round trip during the flood", "p50 (ms)", "p99 (ms)", "goal p99 ≤ 1,000 ms"],
        [["through the program (flush)", num(g("flood.flood_save_p50_ms")), num(p99), met]],
    )


def disk(rep):
    g = rep.get
    rep.out("## 7. Changes on disk")
    rep.out()
    rep.out(
        "Another program replaces a profile (a complete file written beside it, then renamed "
        "over it, as editors and sync clients save) at random moments 50–1,550 ms apart (so they meet the 1.5 s refresh at any point of its period); "
        f"from the rename until every one of {num(g('disk100.disk_panels'), 0)} ready panels "
        "holds the `changed` notice (`bench/disk.cpp`), over "
        f"{num(g('disk100.disk_rounds'), 0)} replacements. Idle: the program's CPU time (user "
        "+ system, all threads) over a window with one panel connected and nothing "
        "changing, as a share of one core; the panel is connected without asking for the "
        "profiles (the folder is watched and refreshed all the same)."
    )
    rep.out()
    rows = []
    for size, label in (("100", "100 files"), ("10000", "10,000 files")):
        p50, p99 = g(f"disk{size}.disk_p50_ms"), g(f"disk{size}.disk_p99_ms")
        m50 = rep.goal(f"Disk change to every panel p50 ≤ 50 ms, {label} ({num(p50)} ms)",
                       at_most(p50, 50))
        m99 = rep.goal(f"Disk change to every panel p99 ≤ 200 ms, {label} ({num(p99)} ms)",
                       at_most(p99, 200))
        rows.append([f"replaced on disk to notice in every panel, {label}", num(p50), m50,
                     num(p99), m99])
    rep.table(["", "p50 (ms)", "≤ 50", "p99 (ms)", "≤ 200"], rows)
    idle10, idle100 = g("disk10000.idle_cpu_percent"), g("disk100000.idle_cpu_percent")
    m = rep.goal(f"Idle CPU with 10,000 profiles ≤ 0.2 % of a core ({num(idle10, 3)} %)",
                 at_most(idle10, 0.2))
    rep.table(
        ["Idle, nothing changing", "CPU (% of a core)", "window (s)", "goal", ""],
        [
            ["10,000 profiles", num(idle10, 3), num(g("disk10000.idle_seconds"), 0), "≤ 0.2",
             m],
            ["100,000 profiles", num(idle100, 3), num(g("disk100000.idle_seconds"), 0), "—",
             "—"],
        ],
    )


def real_obs(rep):
    g = rep.get
    r = rep.r
    paths = ["direct", "program", "nginx"]
    names = {"direct": "direct", "program": "the program's /obs", "nginx": "nginx"}
    requests = ["GetVersion", "GetStats"]
    rep.out("## 8. Real OBS Studio")
    rep.out()
    rep.out(
        f"OBS Studio {r.get('obs.obs_version', '?')} with obs-websocket "
        f"{r.get('obs.websocket_version', '?')} (RPC {num(g('obs.rpc_version'), 0)}), started by "
        "`scripts/obs-headless.sh` (Xvfb, Mesa's software GL) with a password, so every "
        "session answers the authentication challenge. The client (`bench/obs_client.cpp`, "
        "the same blocking C++ WebSocket client as the other benchmarks) opens one session "
        "per path with the subprotocol `obswebsocket.json` — directly to OBS, through the "
        "program's `/obs?host=127.0.0.1&port=…` (started on an empty folder) and through nginx "
        "(the configuration of section 1, proxying to OBS) — identifies (RPC 1, no events) and "
        "keeps it open. After a warm-up of "
        f"{num(g('obs.warmup'), 0)} requests per path, {num(g('obs.rounds'), 0)} rounds each "
        "take every path in turn (the order rotating), and on each path send "
        f"{num(g('obs.per_round'), 0)} of each request, the two kinds alternating; a round trip "
        "runs from sending the Request (op 6) to reading its RequestResponse (op 7, checked "
        "for its id and success). The response to `GetVersion` is "
        f"{num(g('obs.GetVersion_response_bytes'), 0)} bytes (it lists every request type "
        f"OBS knows), to `GetStats` {num(g('obs.GetStats_response_bytes'), 0)} bytes. Each round also opens "
        "and identifies fresh sessions: connect to Identified (op 2), which includes the "
        "relay's own connection to OBS. The added latency of a relay is its percentile "
        "minus direct's."
    )
    rep.out()
    rows = []
    for q in requests + ["identify"]:
        label = f"`{q}`" if q != "identify" else "connect to Identified"
        d50, d99 = g(f"obs.direct.{q}_p50_us"), g(f"obs.direct.{q}_p99_us")
        for p in paths:
            p50, p99 = g(f"obs.{p}.{q}_p50_us"), g(f"obs.{p}.{q}_p99_us")
            added = ["—", "—"] if p == "direct" else [num(p50 - d50, 1), num(p99 - d99, 0)]
            rows.append([label, names[p], num(p50, 1), num(p99, 0), *added,
                         num(g(f"obs.{p}.{q}_count"), 0)])
    rep.table(["", "path", "p50 (µs)", "p99 (µs)", "added p50 (µs)", "added p99 (µs)",
               "count"], rows)
    rows = []
    for q in requests:
        direct = g(f"obs.direct.{q}_p50_us")
        prog = g(f"obs.program.{q}_p50_us") - direct
        nginx = g(f"obs.nginx.{q}_p50_us") - direct
        ratio_ = ratio(prog, nginx)
        m = rep.goal(
            f"Real OBS `{q}`: added p50 ≤ nginx's ({num(prog, 1)} µs vs {num(nginx, 1)} µs)",
            at_most(prog, nginx) if not math.isnan(nginx) else None,
        )
        rep.lower.append((f"OBS {q} added\\np50 vs nginx", ratio_, 1.0))
        rows.append([f"`{q}`", num(prog, 1), num(nginx, 1), num(ratio_), "≤ 1.00", m])
    rep.table(["Added p50 over direct (µs)", "the program", "nginx", "ratio", "goal", ""], rows)
    rep.out(
        "As measured: OBS renders its scene in software on the same two cores (it used "
        f"{num(g('obs.obs_cpu_share') * 100, 0)} % of a core over the "
        f"{num(g('obs.seconds'), 1)} s of the rounds, and the cores were idle "
        f"{num(max(0.0, g('obs.machine_idle_share')) * 100, 1)} % of the time), so every round trip "
        "competes with it and with the other processes for a core. The alternation spreads "
        "that noise over the paths alike; the p99 figures are mostly that competition. Load "
        f"average at start / end: {r.get('obs.load_start', '?')} / {r.get('obs.load_end', '?')}."
    )
    rep.out()


def footprint(rep):
    g = rep.get
    rep.out("## 5. Footprint")
    rep.out()
    idle = g("footprint.idle_rss_bytes")
    before, cached = g("tree.rss_before_bytes"), g("tree.rss_after_first_bytes")
    later = g("tree.rss_after_bytes")
    files = g("tree.bytes")
    warm = g("empty.rss_after_first_bytes")
    overhead = ratio(cached - warm - files, files)
    cold = ratio(cached - before - files, files)
    heap = ratio(g("folder.cache_heap_bytes") - g("folder.cache_file_bytes"),
                 g("folder.cache_file_bytes"))
    m1 = rep.goal(f"Idle resident memory < 8 MiB ({num(idle / MIB)} MiB)", at_most(idle, 8 * MIB))
    m2 = rep.goal(f"Cached tree overhead < 20% over the file bytes ({num(overhead * 100, 1)}%)",
                  at_most(overhead, 0.2))
    rep.lower.append(("idle RSS\\nvs 8 MiB", ratio(idle, 8 * MIB), 1.0))
    rep.lower.append(("cached RSS\\nvs file bytes", 1 + overhead, 1.2))
    rep.out(
        "Resident memory (VmRSS) of the headless program. Idle: started on an empty folder, "
        "no panel, 1 s after the port answered (median over the start-ups). Cached: started "
        "on the 10,000-file tree, one panel's hello with sync (which scans and caches the "
        "tree), the panel gone, 1 s later. The overhead is the memory beyond the file bytes, "
        "over the file bytes, counted from the same program after one panel's hello on an "
        "empty folder (which carries the one-time costs of serving a panel: OpenSSL's set-up, "
        "the worker's heap); counted from the idle start it is shown too. nginx idle "
        "(master and workers) for scale."
    )
    rep.out()
    rep.table(
        ["", "value", "goal", ""],
        [
            ["Idle (MiB)", num(idle / MIB), "< 8", m1],
            ["Tree folder set, before any panel (MiB)", num(before / MIB), "", ""],
            ["Empty folder, after one panel's hello (MiB)", num(warm / MIB), "", ""],
            ["Tree cached, after the first hello (MiB)", num(cached / MIB), "", ""],
            ["… after the later hellos (MiB)", num(later / MIB), "", ""],
            ["File bytes (MiB)", num(files / MIB), "", ""],
            ["Cache overhead over the file bytes", f"{num(overhead * 100, 1)}%", "< 20%", m2],
            ["Growth from the idle start over the file bytes", f"{num(cold * 100, 1)}%", "", ""],
            ["In process: cache heap over the file bytes (mallinfo2)", f"{num(heap * 100, 1)}%",
             "", ""],
            ["nginx idle, master + workers (MiB)", num(g("footprint.nginx_idle_rss_bytes") / MIB),
             "", ""],
        ],
    )
    rep.out(
        f"Start-up, exec to `GET /` answered: {num(g('startup.ms'))} ms median "
        f"(slowest {num(g('startup.max_ms'))} ms)."
    )
    rep.out()


def tray(rep):
    g = rep.get
    rep.out("## 6. Tray mode")
    rep.out()
    rep.out(
        "GTK and the indicator live in a plugin the program opens with `dlopen` only in tray "
        "mode, so the headless figure carries none of it. `bench/tray.py` starts the release "
        "binary in tray mode on a private desktop (Xvfb, a session bus, xfce4-panel as the "
        "StatusNotifier host, `GDK_GL=disable`, HOME and the XDG folders in a temp dir; "
        "`tests/e2e/desktop.py`). Start-up to icon runs from the exec to the moment a bus "
        "monitor sees the panel's watcher announce the program's item "
        "(`StatusNotifierItemRegistered`; the item is then checked to be the program's and in "
        "`RegisteredStatusNotifierItems`). The menu figure is when the first read of its "
        "dbusmenu layout after that has returned all 12 rows (an upper bound: it includes two "
        "`gdbus` calls). Idle memory is VmRSS 1 s after the icon was registered. Each start "
        "ends with a click on Quit over dbusmenu, and the program must exit with status 0; "
        "quit to exit runs from the start of that click's `gdbus` call to the exit, seen "
        f"through a pidfd (one `gdbus` call alone takes {num(g('tray.gdbus_call_ms'))} ms "
        "here). The figures are medians over "
        f"{num(g('tray.starts'), 0)} later runs (setup done, start at login off); the "
        "first run (fresh settings, which turns start at login on) comes once, before them."
    )
    rep.out()
    headless = g("footprint.idle_rss_bytes")
    idle = g("tray.idle_rss_bytes")
    starts = g("tray.starts")
    rep.table(
        ["", "value", "goal", ""],
        [
            ["Headless idle (MiB), as in section 5", num(headless / MIB), "< 8",
             mark(at_most(headless, 8 * MIB))],
            ["Tray idle (MiB)", num(idle / MIB), "", ""],
            ["… of it anonymous / file-backed (MiB)",
             f"{num(g('tray.idle_rss_anon_bytes') / MIB)} / "
             f"{num(g('tray.idle_rss_file_bytes') / MIB)}", "", ""],
            ["Start-up to icon, median (ms)", num(g("tray.startup_ms")), "", ""],
            ["Start-up to icon, slowest (ms)", num(g("tray.startup_max_ms")), "", ""],
            ["Start-up to the 12-row menu read, median (ms)", num(g("tray.menu_ms")), "", ""],
            ["First run: start-up to icon (ms)", num(g("tray.first_run_icon_ms")), "", ""],
            ["Quit clicked to exit, median (ms)", num(g("tray.quit_ms")), "", ""],
            ["Quit clicked to exit, slowest (ms)", num(g("tray.quit_max_ms")), "", ""],
        ],
    )
    no_icon = g("tray.no_icon_starts")
    rep.out(
        f"The menu had its 12 rows at the first read in {num(g('tray.menu_at_once'), 0)} of "
        f"{num(starts, 0)} later runs; each of them ended with status 0 on Quit. Starts "
        f"whose icon never appeared (ended after 10 s, replaced by another start, not in "
        f"the figures): {num(no_icon, 0)} of {num(g('tray.attempts'), 0)}. A start near "
        f"5 s is one in which the indicator library lost its request to the host (a few "
        f"starts in a hundred) and the program replaced the indicator after 5 s "
        f"(docs/reliability.md, F9)."
    )
    rep.out()


def machine(rep):
    r = rep.r
    rep.out("## Machine and method")
    rep.out()
    rep.table(
        ["", ""],
        [
            ["CPU", f"{r.get('machine.cpu', '?')}, {num(rep.get('machine.nproc'), 0)} cores"],
            ["Memory", str(r.get("machine.mem", "?"))],
            ["Kernel / OS", f"{r.get('machine.kernel', '?')} / {r.get('machine.os', '?')}"],
            ["Compiler", str(r.get("machine.compiler", "?"))],
            ["Peers", f"nginx {r.get('machine.nginx', '?')}, {r.get('machine.openssl', '?')}, "
                      f"simdjson {r.get('machine.simdjson', '?')}, OBS Studio "
                      f"{r.get('obs.obs_version', '?')} (obs-websocket "
                      f"{r.get('obs.websocket_version', '?')})"],
            ["Scratch filesystem", str(r.get("machine.fs", "?"))],
            ["Load average at start / end", f"{r.get('machine.load_start', '?')} / "
                                            f"{r.get('machine.load_end', '?')}"],
            ["Run time of bench/run.sh", f"{num(rep.get('run.seconds'), 0)} s"],
        ],
    )
    rep.out(
        "Everything runs in one go, in a private network namespace (loopback only), with "
        "the release build. The machine is shared with other work, so each comparison is a "
        "ratio measured in the same run, with medians over repeats; absolute figures move "
        "with the load."
    )
    if r.get("machine.quick") not in (None, 0.0, "0"):
        rep.out()
        rep.out("**Quick run (KELVANE_BENCH_QUICK): small counts, not a measurement.**")
    rep.out()


def plot_script(rep, prefix):
    def write_rows(name, rows):
        with open(f"{prefix}.{name}.dat", "w", encoding="utf-8") as f:
            for i, (label, value, goal) in enumerate(rows):
                v = 0 if math.isnan(value) else value
                if goal is None:
                    color = "0x999999"
                elif name == "higher":
                    color = "0x2e8b57" if v >= goal else "0xcc3333"
                else:
                    color = "0x2e8b57" if v <= goal else "0xcc3333"
                g = "NaN" if goal is None else goal
                f.write(f'{i} "{label}" {v:.4f} {g} {color}\n')

    write_rows("higher", rep.higher)
    write_rows("lower", rep.lower)
    gp = f"""set terminal pngcairo size 1400,900 font "sans,10"
set output "{prefix}.png"
set multiplot layout 2,1 title "Kelvane Overlay Connector: headline ratios (green: goal met, red: missed; black bar: goal)"
set style fill solid 0.8 border -1
set boxwidth 0.6
set grid ytics
set xtics rotate by 0 font "sans,8"
set bmargin 4
set yrange [0:*]
set offsets 0, 0, graph 0.08, 0
set title "Higher is better"
set ylabel "ratio"
plot "{prefix}.higher.dat" using 1:3:5:xtic(2) with boxes lc rgb variable notitle, \\
     "" using ($1-0.35):4:(0.7):(0) with vectors nohead lw 3 lc rgb "black" notitle, \\
     "" using 1:3:(sprintf("%.2f",$3)) with labels offset 0,0.7 notitle
set title "Lower is better"
plot "{prefix}.lower.dat" using 1:3:5:xtic(2) with boxes lc rgb variable notitle, \\
     "" using ($1-0.35):4:(0.7):(0) with vectors nohead lw 3 lc rgb "black" notitle, \\
     "" using 1:3:(sprintf("%.2f",$3)) with labels offset 0,0.7 notitle
unset multiplot
"""
    with open(f"{prefix}.gp", "w", encoding="utf-8") as f:
        f.write(gp)


def main():
    results, markdown, prefix = sys.argv[1:4]
    rep = Report(load(results))
    body = Report(rep.r)
    # Sections first (they collect the goals), then the page in reading order.
    for section in (relay, folder, json_section, writes, footprint, tray, disk, real_obs):
        section(body)
    machine(rep)
    page = ["# Benchmarks", "",
            "Written by `bench/run.sh` (do not edit by hand); the plot is "
            "[benchmarks.png](benchmarks.png).", "", "## Goals", ""]
    met = sum(1 for _, m in body.goals if m)
    page.append(f"{met} of {len(body.goals)} goals met in this run.")
    page.append("")
    page.append("| goal | |")
    page.append("|---|---|")
    for text, m in body.goals:
        page.append(f"| {text} | {mark(m)} |")
    page.append("")
    page.append("![headline ratios](benchmarks.png)")
    page.append("")
    with open(markdown, "w", encoding="utf-8") as f:
        f.write("\n".join(page + body.lines + rep.lines).rstrip() + "\n")
    plot_script(body, prefix)


if __name__ == "__main__":
    main()
