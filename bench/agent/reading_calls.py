#!/usr/bin/env python3
"""Times an agent's reading tool calls on an unchanged, published dossier as whole processes
(`vardelin-desk agent call`), each beside a desktop preparation of the same dossier without a
model, measured in the same run.

    reading_calls.py BUILD_DIR [--runs 5] [--files 2000] [--mb 105] [--values 25000] [--work DIR] [--keep]

The dossier is connected and opened once (the first publication asks the stand-in model for
every text), then opened until a call is served without preparing again. A missed target is
reported, not fatal.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
import make_dossier  # noqa: E402
from run import Desk, Figures  # noqa: E402

# Long enough for the stamps of the files that a call wrote to prove their contents.
SETTLE_SECONDS = 0.1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="build folder holding vardelin-desk and vardelin-engine")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--mb", type=float, default=105, help="dossier size in 10^6 bytes")
    parser.add_argument("--values", type=int, default=25_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the generated dossier")
    parser.add_argument("--work", help="folder for the data (default: a new temporary folder)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vardelin-agent-", dir=args.work)
    data = os.path.join(work, "data")
    try:
        summary = make_dossier.generate(data, args.files, int(args.mb * 1e6), args.values,
                                        args.seed)
        print(f"dossier: {summary['files']} files, {summary['bytes'] / 1e6:.0f} MB", flush=True)
        figures = measure(args, Desk(os.path.abspath(args.build), os.path.join(data, "rules.json"),
                                     os.path.join(data, "gazetteer.json")), data, work)
    finally:
        if args.keep:
            print(f"data kept in {work}")
        else:
            shutil.rmtree(work)
    print()
    figures.print()
    print("floor: vardelin-desk prepare of the same dossier without a model, in a fresh private "
          "root each run")


def measure(args, desk, data, work):
    dossier = os.path.join(data, "dossier")
    root = os.path.join(work, "root")
    copies = os.path.join(work, "copies")
    os.makedirs(copies)
    _, said, _ = desk.run(root, "agent", "connect", dossier, copies, capture=True)
    dossier_id = said.split(":")[-1].strip()

    def call(*arguments):
        return desk.run(root, "agent", "call", *arguments, options=["--gazetteer",
                                                                     desk.with_model[-1]],
                        capture=True)

    took, _, _ = call("vardelin_open_dossier", f"dossier_id={dossier_id}")
    print(f"first publication: {took:.1f} s", flush=True)
    for _ in range(2):
        time.sleep(SETTLE_SECONDS)
        call("vardelin_open_dossier", f"dossier_id={dossier_id}")
    time.sleep(SETTLE_SECONDS)

    t = {k: [] for k in ["prepare", "open", "read", "search"]}
    for run in range(1, args.runs + 1):
        desktop = os.path.join(work, f"desktop-{run}")
        t["prepare"].append(desk.run(desktop, "prepare", dossier)[0])
        shutil.rmtree(desktop)
        t["open"].append(call("vardelin_open_dossier", f"dossier_id={dossier_id}")[0])
        t["read"].append(call("vardelin_read_piece", f"dossier_id={dossier_id}",
                              "file_id=piece-0001")[0])
        t["search"].append(call("vardelin_search", f"dossier_id={dossier_id}",
                                "query=rendez-vous")[0])
        print(f"run {run}: prepare {t['prepare'][-1]:.2f} s, open {t['open'][-1]:.3f} s, read "
              f"{t['read'][-1]:.3f} s, search {t['search'][-1]:.3f} s", flush=True)
    publications = os.listdir(os.path.join(copies, dossier_id))
    print(f"publications after {3 + 3 * args.runs} calls: {len(publications)}")

    figures = Figures()
    figures.add("desktop prepare, no model", t["prepare"], [], "", None)
    figures.add("vardelin_open_dossier", t["open"], t["prepare"], "ratio <= 0.1", 0.1)
    figures.add("vardelin_read_piece", t["read"], t["prepare"], "ratio <= 0.1", 0.1)
    figures.add("vardelin_search", t["search"], t["prepare"], "ratio <= 0.3", 0.3)
    return figures


if __name__ == "__main__":
    main()
