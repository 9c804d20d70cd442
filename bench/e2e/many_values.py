#!/usr/bin/env python3
"""The engine's peak memory on a dossier of hundreds of thousands of distinct values, where the
tables of labels outweigh the files: a first and a second desktop preparation with the stand-in
model, then an agent search, whose first call publishes the dossier.

    many_values.py BUILD_DIR [--files 1000] [--mb 120] [--values 815000] [--work DIR] [--keep]

Each peak is the engine's ru_maxrss from wait4 (run.py starts it, as in its own memory figure).
A peak of 500 MB or more is reported, not fatal.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_dossier  # noqa: E402
from run import LAUNCHED_ENGINE, PEAK_FILE, Desk, dossier_arguments  # noqa: E402

LIMIT_MB = 500


def engine_peak(desk, work, root, *args, options=()):
    """Runs one desk command with its engine started through run.py; returns (seconds, engine
    peak in MB)."""
    peak_file = os.path.join(work, "engine-peak")
    env = dict(os.environ, **{LAUNCHED_ENGINE: desk.engine, PEAK_FILE: peak_file})
    launcher = ["--engine", os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")]
    os.sync()
    start = time.perf_counter()
    done = subprocess.run(desk.command(root, *args, options=launcher + list(options)),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    took = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"vardelin-desk {' '.join(args)} failed ({done.returncode}):\n"
                 + done.stderr.decode(errors="replace")[-2000:])
    with open(peak_file) as f:
        return took, int(f.read().split()[1]) / 1024


def main():
    # Many values make the files larger than the text asked of the generator.
    args = dossier_arguments(__doc__.split("\n\n")[0], 1000, 120, 815_000).parse_args()

    work = tempfile.mkdtemp(prefix="vardelin-values-", dir=args.work)
    data = os.path.join(work, "data")
    dossier = os.path.join(data, "dossier")
    rows = []
    try:
        summary = make_dossier.generate(data, args.files, int(args.mb * 1e6), args.values,
                                        args.seed)
        print(f"dossier: {summary['files']} files, {summary['bytes'] / 1e6:.0f} MB, "
              f"{sum(summary['values'].values())} distinct values", flush=True)
        desk = Desk(os.path.abspath(args.build), os.path.join(data, "rules.json"),
                    os.path.join(data, "gazetteer.json"))
        root = os.path.join(work, "root")
        for name in ("first preparation, model", "second preparation, model"):
            rows.append((name, *engine_peak(desk, work, root, "prepare", dossier,
                                            options=desk.with_model)))
        # The agent library sits beside the private root: a folder of its own keeps it apart.
        agent_root = os.path.join(work, "agents", "root")
        os.makedirs(os.path.dirname(agent_root))
        desk.run(agent_root, "agent", "connect", dossier, os.path.join(work, "copies"))
        _, listed, _ = desk.run(agent_root, "agent", "list", "--json", capture=True)
        dossier_id = json.loads(listed)["dossiers"][0]["id"]
        rows.append(("agent search, first call (publishes)",
                     *engine_peak(desk, work, agent_root, "agent", "call", "vardelin_search",
                                  f"dossier_id={dossier_id}", "query=Dupont",
                                  options=desk.with_model[2:])))
    finally:
        if args.keep:
            print(f"data kept in {work}")
        else:
            shutil.rmtree(work)
    print(f"\n{'engine peak':40} {'seconds':>8} {'peak':>9}  target")
    for name, took, mb in rows:
        verdict = "ok" if mb < LIMIT_MB else "over"
        print(f"{name:40} {took:8.1f} {mb:6.0f} MB  < {LIMIT_MB} MB {verdict}")


if __name__ == "__main__":
    main()
