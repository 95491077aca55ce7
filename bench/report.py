"""The benchmark's figures as text: the Markdown tables of RESULTS.md and
the targets met or missed, from the results bench.py measured (and
results.json keeps). Shared by bench.py, which measures, and plot.py,
which draws; it imports neither.
"""

import statistics

KIB = 1024
MIB = 1024 * KIB
FLOOR, NEXT = "floor: base64 + 2 × curl", "curl --next: base64 + 1 × curl"
BEFORE = "facematch (before)"
# A phone's encoder: base64 taking SLOW_S longer for each image.
SLOW, SLOW_S = ", slow base64", 0.1

NOTES = """
## What the figures mean

- **× L3**: wall time over the limit the network allows, L3 = 3 round trips
  (TCP, TLS 1.3, the token request; ping's median) + the face-match
  request's bytes (request line, headers, body) uploaded raw on a fresh TCP
  connection to a sink that answers once it has them all (that upload's
  median and range). Over a delayed link nothing can do much better; a
  contender can come out a little below 1 because its upload rides the
  connection the handshakes and the token used, whose congestion window has
  already grown by a few segments. Over loopback L3 is near zero, so there
  the ratio only says how much is local work (start-up, base64, TLS).
- **× floor**: wall time over the floor (base64 writing both side files,
  then two curl runs with the body made beforehand). Below 1 is possible:
  the floor pays two curl starts, two connections (TCP and TLS handshakes
  each) and, for bodies over 1 MiB, curl's wait for a 100 Continue.
- **curl --next**: both requests in one curl run on one connection, no
  wait for a 100 Continue: the best a shell script can do.
- **conns**: the connections the contender opened, as the stand-in saw
  them in the checked run.
- The delayed links: two network namespaces, a tap device and a vde_switch
  in each, a wirefilter between them delaying both directions by half the
  round trip, and each tap sending at most 200 Mbit/s (tbf): unshaped, the
  vde programs drop about a sixth of a large upload's segments, which no
  real path does. Each link's table says how many segments were sent again.
- Other developers use this machine at the same time: the figures are
  noisy (load average at the start and end of the run is shown above).
- Targets are judged on the figures as shown (two decimals).
"""


def size_label(size):
    return f"{size // MIB} MiB" if size >= MIB else f"{size // KIB} KiB"


def median_range(times):
    return statistics.median(times), min(times), max(times)


def l3(link_result, row):
    """L3's median and range for ROW of LINK_RESULT, in seconds."""
    return tuple(3 * link_result["rtt"] + t for t in median_range(row["upload"]))


def verdict(figure, limit):
    """Met or not as the figure is shown (two decimals)."""
    return "met" if round(figure, 2) <= limit else "MISSED"


def targets(results):
    """Each target the program work aims at, with the figure and met or not."""
    lines = []
    fixed = results["fixed"]
    for net in results["links"]:
        for row in net["rows"]:
            m = row["measured"]
            if "facematch" not in m:
                continue
            fm = statistics.median(m["facematch"]["times"])
            where = f"{net['name']}, {size_label(row['size'])}"
            if net["rtt_ms"] is not None:
                ratio = fm / l3(net, row)[0]
                lines.append(f"- {where}: facematch {ratio:.2f} × L3 (target ≤ 1.05: "
                             f"{verdict(ratio, 1.05)})")
                if NEXT in m:
                    ratio = fm / statistics.median(m[NEXT]["times"])
                    lines.append(f"- {where}: facematch {ratio:.2f} × curl --next (target ≤ 1.00: "
                                 f"{verdict(ratio, 1)})")
                continue
            if row["size"] >= 4 * MIB and FLOOR in m:
                ratio = fm / statistics.median(m[FLOOR]["times"])
                lines.append(f"- {where}: facematch {ratio:.2f} × the floor (target ≤ 1.05: "
                             f"{verdict(ratio, 1.05)})")
            if fixed:
                above = (m["facematch"]["rss"] - fixed["rss"]) / MIB
                lines.append(f"- {where}: peak {above:+.1f} MiB over the fixed cost "
                             f"(target ≤ +2 MiB: {verdict(above, 2)})")
    return lines + overlap_targets(results)


def overlap_targets(results):
    """The targets of encoding both images while the token exchange runs,
    beside the program before: over 40 ms at 4 MiB, over 100 ms, over
    loopback at 16 MiB, and what a slow encoder costs on each row."""
    lines = []
    for net in results["links"]:
        for row in net["rows"]:
            m = row["measured"]
            if "facematch" not in m or BEFORE not in m:
                continue
            median = lambda name: statistics.median(m[name]["times"])
            where = f"{net['name']}, {size_label(row['size'])}"
            if net["rtt_ms"] is not None:
                after, before = (median(n) / l3(net, row)[0] for n in ("facematch", BEFORE))
                if net["rtt_ms"] == 40 and row["size"] == 4 * MIB:
                    lines.append(f"- {where}: facematch {after:.2f} × L3, before {before:.2f} "
                                 f"(target ≤ 1.03: {verdict(after, 1.03)})")
                elif net["rtt_ms"] == 100:
                    lines.append(f"- {where}: facematch {after:.2f} × L3, before {before:.2f} "
                                 f"(target: no worse than before: {verdict(after, round(before, 2))})")
            elif row["size"] == 16 * MIB and FLOOR in m:
                after, before = (median(n) / median(FLOOR) for n in ("facematch", BEFORE))
                cpu, was = (m[n]["cpu"] * 1000 for n in ("facematch", BEFORE))
                lines.append(f"- {where}: facematch {after:.2f} × the floor, before {before:.2f} "
                             f"(target ≤ 0.85: {verdict(after, 0.85)}); CPU {cpu:.1f} ms, before "
                             f"{was:.1f} ms (target: no higher: {verdict(cpu, round(was, 1))})")
            if "facematch" + SLOW in m and BEFORE + SLOW in m and net.get("token"):
                lines.append(slow_encoder_target(where, m, net["token"], results.get("slow_encoder")))
    return lines


def median_error(times):
    """The standard error of the median of TIMES, from their spread (MAD)."""
    mad = statistics.median(abs(t - statistics.median(times)) for t in times)
    return 1.2533 * 1.4826 * mad / len(times) ** 0.5


def slow_encoder_target(where, m, token, extra):
    """What the slow encoder costs each contender of the row M (its wall time
    less its own), and whether facematch pays no more than the part of one
    slow encoding (EXTRA, seconds) that the token exchange (TOKEN, curl's
    times) does not cover; judged within twice the difference's standard
    error, since the target may well be 0."""
    pays = {n: (statistics.median(m[n + SLOW]["times"]) - statistics.median(m[n]["times"])) * 1000
            for n in ("facematch", BEFORE, FLOOR) if n + SLOW in m}
    noise = 2000 * (median_error(m["facematch" + SLOW]["times"]) ** 2
                    + median_error(m["facematch"]["times"]) ** 2) ** 0.5
    floor = f", the floor {pays[FLOOR]:.0f} ms" if FLOOR in pays else ""
    line = (f"- {where}, slow base64: facematch pays {pays['facematch']:.0f} ms (± {noise:.0f}), "
            f"before {pays[BEFORE]:.0f} ms{floor}")
    if extra is None:
        return line
    token = statistics.median(token) * 1000
    open_ms = max(0.0, extra * 1000 - token)
    return (line + f"; one slow encoding's {extra * 1000:.0f} ms extra less the token exchange's "
            f"{token:.0f} ms leaves {open_ms:.0f} ms uncovered (target: pays ≤ that: "
            f"{verdict(round(pays['facematch'] - noise), round(open_ms))})")


def link_table(net):
    lines = [f"### {net['name']}", "",
             f"Ping: {net['rtt'] * 1000:.2f} ms. TCP segments sent in the client's network namespace: "
             f"{net['segments']}, {net['retransmitted']} of them again.", "",
             "| image | body | contender | conns | wall ms | range ms | × L3 | × floor | CPU ms | peak MiB |",
             "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for row in net["rows"]:
        limit = l3(net, row)[0] if row["upload"] else None
        floor = row["measured"].get(FLOOR)
        floor = statistics.median(floor["times"]) if floor else None
        ratio = lambda figure, base: f"{figure / base:.2f}" if base else "–"
        first = f"| {size_label(row['size'])} | {row['body'] / MIB:.2f} MiB"
        figures = [(name, row["connections"][name], median_range(m["times"]), m)
                   for name, m in row["measured"].items()]
        if row["upload"]:
            figures.append(("L3: 3 RTT + raw upload", 1, l3(net, row), None))
        for name, conns, (median, low, high), m in figures:
            cpu = f"{m['cpu'] * 1000:.1f}" if m else "–"
            rss = f"{m['rss'] / MIB:.1f}" if m and m["rss"] else "–"
            lines.append(f"{first} | {name} | {conns} | {median * 1000:.1f} | "
                         f"{low * 1000:.1f}–{high * 1000:.1f} | {ratio(median, limit)} | "
                         f"{ratio(median, floor)} | {cpu} | {rss} |")
    return lines


def loopback(results):
    return next((net for net in results["links"] if net["rtt_ms"] is None), None)


def memory_table(results):
    fixed = results["fixed"]
    lines = ["| image | facematch peak MiB | fixed cost MiB | above it MiB | target ≤ +2 MiB |",
             "|---:|---:|---:|---:|---|"]
    for row in loopback(results)["rows"]:
        if "facematch" in row["measured"]:
            peak = row["measured"]["facematch"]["rss"]
            lines.append(f"| {size_label(row['size'])} | {peak / MIB:.1f} | {fixed['rss'] / MIB:.1f} | "
                         f"{(peak - fixed['rss']) / MIB:+.1f} | "
                         f"{verdict((peak - fixed['rss']) / MIB, 2)} |")
    return lines


def table(results):
    m = results["machine"]
    lines = ["# One comparison: facematch, the alternatives and the limit", "",
             "![Wall time against image size per link, and peak memory](results.svg)", "",
             f"Measured {m['date']} on {m['cores']} cores" + (f" ({m['cpu']})" if m["cpu"] else "")
             + f", load average {m['load']:.1f} at the start and {m['load_after']:.1f} at the end,",
             f"by `bench/run` at commit {m['commit']}; the program (src/, CMakeLists.txt) last changed",
             f"in {m['program']}."
             + (f" **facematch (before)**: the program at {m['before']}, built and run the same way."
                if m.get("before") else ""),
             f"**, slow base64**: the contender with a `base64` stand-in first on `PATH` that waits "
             f"{SLOW_S * 1000:.0f} ms before running the real one, as a phone's slow CPU and storage "
             "would (`bench/contenders/slow-encoder`); what it pays is its wall time less the "
             "contender's own.",
             "A whole comparison (token request, both side files, face-match request, verdict)",
             "against the local HTTPS stand-in (TLS 1.3, checked), each contender sending the",
             "same two requests byte for byte (checked). Images: random bytes, both of the size",
             "shown. Wall: median and range (hyperfine, 2 warm-up runs; runs: "
             + "; ".join(f"{net['name']}: " + ", ".join(f"{row['runs']} at {size_label(row['size'])}"
                                                       for row in net["rows"])
                         for net in results["links"]) + ").",
             "CPU: user + system, mean.",
             "Peak: largest resident set of any one process (median of 3, loopback only). Raw",
             "figures: [results.json](results.json) (`bench/plot.py` redraws the picture and these",
             "tables from it).",
             "", "## Targets (reported, not enforced)", "", *targets(results), ""]
    for net in results["links"]:
        lines += link_table(net) + [""]
    if results["fixed"]:
        f = results["fixed"]
        lines += ["## Peak memory of facematch (loopback)", "",
                  f"Fixed cost (two empty images): {f['rss'] / MIB:.1f} MiB peak, "
                  f"{statistics.median(f['times']) * 1000:.1f} ms wall, {f['cpu'] * 1000:.1f} ms CPU "
                  "(most of it the shared libraries libcurl loads).", "", *memory_table(results)]
    return "\n".join(lines) + "\n" + NOTES
