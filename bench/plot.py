#!/usr/bin/python3
"""The benchmark as a picture: wall time against image size, one panel per
link (facematch, the two-curl floor, curl --next and the limit L3; bars:
range), and facematch's peak memory against image size beside its fixed
cost. Drawn by bench.py from the run it made. Run by hand, it redraws the
picture and the tables (RESULTS.md) from the raw figures beside them,
without measuring anything.

usage: plot.py [RESULTS_JSON]   (default: bench/results.json)
"""

import json
import os
import sys

import matplotlib

matplotlib.use("svg")
matplotlib.rcParams["svg.hashsalt"] = "facematch"  # the same figures, the same file
import matplotlib.pyplot as plt  # noqa: E402

import report  # noqa: E402

MIB = report.MIB
SHOWN = [("facematch", "C0", "o"), (report.BEFORE, "C3", "x"), (report.NEXT, "C2", "s"), (report.FLOOR, "C1", "^")]


def line(axes, sizes, figures, label, color, marker):
    """FIGURES: (median, low, high) per size, in seconds; drawn in ms."""
    medians = [f[0] * 1000 for f in figures]
    bars = [[(f[0] - f[1]) * 1000 for f in figures], [(f[2] - f[0]) * 1000 for f in figures]]
    axes.errorbar(sizes, medians, yerr=bars, label=label, color=color, marker=marker, capsize=3)


def axis(axes, sizes, title, ylabel):
    axes.set_xscale("log")
    axes.set_xticks(sizes)
    axes.set_xticklabels([report.size_label(s) for s in sizes])
    axes.minorticks_off()
    axes.set_ylim(bottom=0)
    axes.set_title(title)
    axes.set_xlabel("each image")
    axes.set_ylabel(ylabel)
    axes.grid(alpha=0.3)
    axes.legend(fontsize="small")


def draw(results, svg):
    links = results["links"]
    figure, panels = plt.subplots(1, len(links) + 1, figsize=(4.2 * (len(links) + 1), 4.2))
    for axes, net in zip(panels, links):
        sizes = [row["size"] for row in net["rows"]]
        for name, color, marker in SHOWN:
            if all(name in row["measured"] for row in net["rows"]):
                line(axes, sizes, [report.median_range(row["measured"][name]["times"])
                                   for row in net["rows"]], name, color, marker)
        line(axes, sizes, [report.l3(net, row) for row in net["rows"]],
             "L3: 3 RTT + raw upload", "k", "")
        axis(axes, sizes, f"{net['name']} (ping {net['rtt'] * 1000:.3g} ms)", "wall time, ms")
    axes = panels[-1]
    loopback = report.loopback(results)
    if loopback and results["fixed"]:
        sizes = [row["size"] for row in loopback["rows"]]
        for name, color, marker in SHOWN:
            if all(name in row["measured"] for row in loopback["rows"]):
                axes.plot(sizes, [row["measured"][name]["rss"] / MIB for row in loopback["rows"]],
                          label=name, color=color, marker=marker)
        fixed = results["fixed"]["rss"] / MIB
        axes.axhline(fixed, color="grey", linestyle=":", label="facematch, two empty images")
        axes.axhline(fixed + 2, color="grey", linestyle="--", label="target: that + 2 MiB")
        axis(axes, sizes, "peak memory (loopback)", "largest process, MiB")
    machine = results["machine"]
    figure.suptitle(f"One comparison, {machine['date']}, program {machine['program'].split()[0]}"
                    " (medians; bars: range)")
    figure.tight_layout()
    figure.savefig(svg, metadata={"Date": None})
    plt.close(figure)


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "results.json")
    with open(source) as f:
        results = json.load(f)
    directory = os.path.dirname(os.path.abspath(source))
    draw(results, os.path.join(directory, "results.svg"))
    with open(os.path.join(directory, "RESULTS.md"), "w") as f:
        f.write(report.table(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
