#!/usr/bin/env python3
"""Times an agent's reading tool calls on an unchanged, published dossier as whole processes, each
beside a desktop preparation of the same dossier without a model, measured in the same run: as an
agent host makes them (an MCP exchange with a new bridge, `vardelin-engine --agent-client`, while
`vardelin-desk agent serve` runs), and with `vardelin-desk agent call`, which starts an engine of
its own for the one call.

    reading_calls.py BUILD_DIR [--runs 5] [--files 2000] [--mb 105] [--values 25000] [--work DIR] [--keep]

The dossier is connected and opened once (the first publication asks the stand-in model for
every text), then opened until a call is served without preparing again. A missed target is
reported, not fatal.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
import make_dossier  # noqa: E402
from run import Desk, Figures, dossier_arguments  # noqa: E402

# Long enough for the stamps of the files that a call wrote to prove their contents.
SETTLE_SECONDS = 0.1


def main():
    parser = dossier_arguments(__doc__.split("\n\n")[0], 2000, 105, 25_000)
    parser.add_argument("--runs", type=int, default=5)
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

    calls = {
        "open": ["vardelin_open_dossier", {"dossier_id": dossier_id}],
        "read": ["vardelin_read_piece", {"dossier_id": dossier_id, "file_id": "piece-0001"}],
        "search": ["vardelin_search", {"dossier_id": dossier_id, "query": "rendez-vous"}],
        # Found nowhere: every copy is read to its end.
        "search everything": ["vardelin_search", {"dossier_id": dossier_id,
                                                  "query": "introuvable"}],
    }
    t = {k: [] for k in ["prepare"] + [f"{k} {how}" for k in calls for how in ("bridge", "desk")]}
    for run in range(1, args.runs + 1):
        desktop = os.path.join(work, f"desktop-{run}")
        t["prepare"].append(desk.run(desktop, "prepare", dossier)[0])
        shutil.rmtree(desktop)
        for name, (tool, arguments) in calls.items():
            t[f"{name} desk"].append(
                call(tool, *[f"{k}={v}" for k, v in arguments.items()])[0])
        with Endpoint(desk, root, os.path.join(work, "connection.json")) as endpoint:
            for name, (tool, arguments) in calls.items():
                t[f"{name} bridge"].append(endpoint.call(tool, arguments))
        print(f"run {run}: prepare {t['prepare'][-1]:.2f} s; "
              + ", ".join(f"{k} {v[-1]:.3f} s" for k, v in t.items() if k != "prepare"),
              flush=True)
    publications = os.listdir(os.path.join(copies, dossier_id))
    print(f"publications after {3 + 2 * len(calls) * args.runs} calls: {len(publications)}")

    figures = Figures()
    figures.add("desktop prepare, no model", t["prepare"], [], "", None)
    for name, limit in (("open", 0.1), ("read", 0.1), ("search", 0.3),
                        ("search everything", 0.3)):
        label = calls[name][0] + (", no match" if name == "search everything" else "")
        figures.add(f"{label}, bridge", t[f"{name} bridge"], t["prepare"], f"ratio <= {limit}",
                    limit)
        figures.add(f"{label}, agent call", t[f"{name} desk"], t["prepare"], "", None)
    return figures


class Endpoint:
    """`vardelin-desk agent serve` on the dossier's private root, for the bridge to call."""

    def __init__(self, desk, root, connection):
        self.desk, self.root, self.connection = desk, root, connection

    def __enter__(self):
        self.process = subprocess.Popen(
            self.desk.command(self.root, "agent", "serve", "--connection", self.connection,
                              options=["--gazetteer", self.desk.with_model[-1]]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.connection):
            if time.monotonic() > deadline or self.process.poll() is not None:
                sys.exit("agent serve did not start")
            time.sleep(0.05)
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait()

    def call(self, tool, arguments):
        """One MCP exchange with a new bridge process; returns its seconds."""
        lines = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "bench", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
             "params": {"name": tool, "arguments": arguments}},
        ]
        start = time.perf_counter()
        done = subprocess.run([self.desk.engine, "--agent-client", "--connection",
                               self.connection],
                              input="".join(json.dumps(line) + "\n" for line in lines).encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        took = time.perf_counter() - start
        reply = json.loads(done.stdout.decode().splitlines()[-1])
        if done.returncode != 0 or reply.get("result", {}).get("isError"):
            sys.exit(f"{tool} failed through the bridge: {done.stdout.decode()[-500:]}")
        return took

if __name__ == "__main__":
    main()
