#!/usr/bin/env python3
"""Times vardelin-desk commands as whole processes on a generated French dossier, each beside a
floor measured in the same run, and the engine's peak memory while preparing a larger dossier.

    run.py BUILD_DIR [--runs 3] [--files 2000] [--mb 105] [--values 25000]
                     [--memory-files 10000] [--memory-mb 1000] [--no-memory] [--keep]
                     [--work DIR]

Figures are the median and the range over the runs; every measured command gets a fresh private
root. Before each timed part the file system is flushed, so that one part's write-back does not
land in the next one's time. A missed target is reported, not fatal.
"""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_dossier  # noqa: E402

# Set in the environment of vardelin-desk when it must start the engine through this very
# script, which waits for the engine and writes its peak memory to a file.
LAUNCHED_ENGINE = "VARDELIN_E2E_ENGINE"
PEAK_FILE = "VARDELIN_E2E_PEAK"

ANSWER_BYTES = 10_000_000


def launch_engine():
    """Runs the engine with this process's arguments, standard input and output, then writes
    "PID MAXRSS_KB" of it, as its parent's wait4 reports it, and exits with its status."""
    engine = os.environ[LAUNCHED_ENGINE]
    child = subprocess.Popen([engine] + sys.argv[1:])
    with open(os.environ[PEAK_FILE] + ".pid", "w") as f:
        f.write(str(child.pid))
    _, status, usage = os.wait4(child.pid, 0)
    with open(os.environ[PEAK_FILE], "w") as f:
        f.write(f"{child.pid} {usage.ru_maxrss}")
    sys.exit(os.waitstatus_to_exitcode(status))


def files_under(folder):
    return sorted(os.path.join(d, name) for d, _, names in os.walk(folder) for name in names)


def copy_floor(sources, into):
    """What any preparation of these files does at least: read each one, hash it, write a copy
    of the same bytes and hash that copy (hashlib, in this process). Returns seconds."""
    os.makedirs(into)
    os.sync()
    start = time.perf_counter()
    for n, path in enumerate(sources):
        with open(path, "rb") as f:
            data = f.read()
        hashlib.sha256(data).digest()
        with open(os.path.join(into, str(n)), "wb") as f:
            f.write(data)
        hashlib.sha256(data).digest()
    took = time.perf_counter() - start
    shutil.rmtree(into)
    return took


def read_write_floor(source, target):
    os.sync()
    start = time.perf_counter()
    with open(source, "rb") as f:
        data = f.read()
    hashlib.sha256(data).digest()
    with open(target, "wb") as f:
        f.write(data)
    took = time.perf_counter() - start
    os.remove(target)
    return took


def dossier_arguments(description, files, mb, values):
    """A parser of what every end-to-end script takes: the build folder, and the generated
    dossier's size, seed and place."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("build", help="build folder holding vardelin-desk and vardelin-engine")
    parser.add_argument("--files", type=int, default=files)
    parser.add_argument("--mb", type=float, default=mb,
                        help="text asked of the generator, in 10^6 bytes")
    parser.add_argument("--values", type=int, default=values,
                        help="distinct values in the dossier")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the generated data")
    parser.add_argument("--work", help="folder for the data (default: a new temporary folder)")
    return parser


class Desk:
    def __init__(self, build, rules, gazetteer):
        self.program = os.path.join(build, "vardelin-desk")
        self.engine = os.path.join(build, "vardelin-engine")
        self.with_rules = ["--rules", rules]
        self.with_model = self.with_rules + ["--gazetteer", gazetteer]

    def command(self, root, *args, options=()):
        return [self.program, "--private-root", root, *options, *args]

    def run(self, root, *args, options=(), capture=False):
        """Runs one command to its end; returns (seconds, standard output if captured, standard
        error)."""
        os.sync()
        start = time.perf_counter()
        done = subprocess.run(self.command(root, *args, options=options),
                              stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        took = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"vardelin-desk {' '.join(args)} failed ({done.returncode}):\n"
                     + done.stderr.decode(errors="replace")[-2000:])
        return took, done.stdout.decode() if capture else None, done.stderr.decode()


def piece_ids(state_output):
    return [line.split()[0] for line in state_output.splitlines() if line.startswith("piece-")]


def check_detections(labels_output, summary):
    """The engine must have found every generated e-mail address, telephone number and IBAN."""
    found = {}
    for line in labels_output.splitlines():
        if line.startswith("["):
            kind = line[1:].split("]")[0].rsplit("_", 1)[0]
            found[kind] = found.get(kind, 0) + 1
    print("labels after the first prepare with the model: "
          + ", ".join(f"{k} {v}" for k, v in sorted(found.items())))
    values = summary["values"]
    expected = {"EMAIL": values["e-mail addresses"], "TELEPHONE": values["telephone numbers"],
                "IBAN": values["IBANs"]}
    for kind, count in expected.items():
        if found.get(kind, 0) != count:
            print(f"  warning: {count} generated {kind} values, {found.get(kind, 0)} labels")


class Figures:
    def __init__(self):
        self.rows = []

    def add(self, name, times, floors, target, limit, floor_note="", ratio_target=True):
        """A row; `limit` bounds the ratio when `ratio_target`, else the median in seconds."""
        median = statistics.median(times)
        floor = statistics.median(floors) if floors else None
        ratio = median / floor if floor else None
        value = ratio if ratio_target else median
        verdict = "" if limit is None else ("ok" if value <= limit else "over")
        self.rows.append([name, f"{median:.3f} s", f"{min(times):.3f}–{max(times):.3f}",
                          f"{floor:.3f} s{floor_note}" if floor else "—",
                          f"{ratio:.1f}" if ratio else "—", target, verdict])

    def add_row(self, *cells):
        self.rows.append(list(cells))

    def print(self):
        header = ["figure", "median", "min–max", "floor", "ratio", "target", ""]
        widths = [max(len(r[i]) for r in self.rows + [header]) for i in range(len(header))]
        for row in [header] + self.rows:
            print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())


def measure_dossier(args, desk, data, summary, work):
    dossier = os.path.join(data, "dossier")
    sources = files_under(dossier)
    one = os.path.join(work, "one-file")
    os.makedirs(one)
    shutil.copy(sources[0], one)
    one_root = os.path.join(work, "root-one")
    desk.run(one_root, "prepare", one)

    t = {k: [] for k in ["floor", "prepare", "prepare_model", "state", "round_trip", "approve",
                         "export", "export_floor", "restore", "restore_floor"]}
    for run in range(1, args.runs + 1):
        t["floor"].append(copy_floor(sources, os.path.join(work, "floor")))
        root = os.path.join(work, f"root-{run}")
        t["prepare"].append(desk.run(root, "prepare", dossier, options=desk.with_rules)[0])

        model_root = os.path.join(work, f"root-model-{run}")
        t["prepare_model"].append(
            desk.run(model_root, "prepare", dossier, options=desk.with_model)[0])
        if run == 1:
            check_detections(desk.run(model_root, "labels", dossier, capture=True)[1], summary)
        shutil.rmtree(model_root)

        t["round_trip"].append(min(desk.run(one_root, "state", one)[0] for _ in range(3)))
        took, state, _ = desk.run(root, "state", dossier, capture=True)
        t["state"].append(took)

        ids = piece_ids(state)
        # Every piece in one approve_many request, beside the state just before it.
        t["approve"].append(desk.run(root, "approve", dossier, "--all")[0])

        out = os.path.join(work, f"export-{run}")
        took, report, _ = desk.run(root, "export", dossier, out, capture=True)
        t["export"].append(took)
        reference = re.search(r"\[DOSSIER_[^\]]*\]", report).group(0)
        copies = [p for p in files_under(out) if os.path.basename(p) not in ("index.json",
                                                                             "AGENTS.md")]
        t["export_floor"].append(copy_floor(copies, os.path.join(work, "floor")))

        answer = os.path.join(work, f"answer-{run}.md")
        write_answer(reference, copies, answer)
        t["restore_floor"].append(read_write_floor(answer, answer + ".copy"))
        restored = os.path.join(work, f"restored-{run}.md")
        took, _, said = desk.run(root, "restore", answer, "--save", restored)
        t["restore"].append(took)
        if run == 1:
            print(f"restore of {os.path.getsize(answer)} bytes: {said.splitlines()[0]}")
        for path in (answer, restored):
            os.remove(path)
        shutil.rmtree(out)
        shutil.rmtree(root)
        print(f"run {run}: prepare {t['prepare'][-1]:.2f} s, with the model "
              f"{t['prepare_model'][-1]:.2f} s, floor {t['floor'][-1]:.2f} s, state "
              f"{t['state'][-1]:.2f} s, approve {t['approve'][-1]:.2f} s, export "
              f"{t['export'][-1]:.2f} s, restore {t['restore'][-1]:.2f} s", flush=True)

    figures = Figures()
    figures.add("prepare, rules", t["prepare"], t["floor"], "ratio <= 3", 3, " (1)")
    figures.add("prepare, rules + model", t["prepare_model"], t["floor"], "ratio <= 4", 4, " (1)")
    figures.add("state", t["state"], t["round_trip"], "< 0.3 s", 0.3, " (2)", False)
    labels = sum(summary["values"].values())
    figures.add(f"approve --all ({len(ids)} pieces, {labels} values)", t["approve"], t["state"],
                "ratio <= 2", 2, " (5)")
    figures.add("export", t["export"], t["export_floor"], "", None, " (3)")
    figures.add("restore 10 MB answer", t["restore"], t["restore_floor"], "ratio <= 2", 2, " (4)")
    return figures


def write_answer(reference, copies, path):
    """An assistant's answer full of tags: the export's reference, then the exported copies one
    after another, cut at a copy that would pass ANSWER_BYTES (again from the first if there are
    too few)."""
    if not copies:
        sys.exit("the export holds no copy to answer with")
    head = (reference + "\n\n").encode()
    size = len(head)
    with open(path, "wb") as out:
        out.write(head)
        while size < ANSWER_BYTES - 100_000:
            for copy in copies:
                with open(copy, "rb") as f:
                    data = f.read()
                if size + len(data) > ANSWER_BYTES:
                    return
                out.write(data)
                size += len(data)


def read_status(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def measure_memory(args, desk, work):
    """Peak resident memory of the engine while it prepares a larger dossier with the model.

    vardelin-desk starts this script as its engine (--engine), which starts the real one and
    reports its ru_maxrss from wait4: the engine's peak, the desk's excluded (it may also count
    the launcher's own few megabytes, inherited at exec). As a check, the engine's VmHWM is read
    from /proc while it runs, and the desk is waited for here with wait4, whose figure covers
    the desk and everything it started: the first two must agree, the third be no smaller."""
    data = os.path.join(work, "large")
    start = time.perf_counter()
    summary = make_dossier.generate(data, args.memory_files, int(args.memory_mb * 1e6),
                                    int(args.values * args.memory_mb / args.mb), args.seed + 1)
    print(f"\nlarger dossier: {summary['files']} files, {summary['bytes'] / 1e6:.0f} MB, "
          f"{sum(summary['values'].values())} distinct values "
          f"(written in {time.perf_counter() - start:.0f} s)", flush=True)
    peak_file = os.path.join(work, "engine-peak")
    env = dict(os.environ, **{LAUNCHED_ENGINE: desk.engine, PEAK_FILE: peak_file})
    command = desk.command(os.path.join(work, "root-large"), "prepare",
                           os.path.join(data, "dossier"),
                           options=["--engine", os.path.abspath(__file__)] + desk.with_model)
    os.sync()
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=env)
    sampled = {"engine": 0, "desk": 0}

    def sample():
        engine = None
        while process.poll() is None:
            if engine is None and os.path.exists(peak_file + ".pid"):
                with open(peak_file + ".pid") as f:
                    engine = f.read().strip() or None
            for who, pid in (("engine", engine), ("desk", process.pid)):
                hwm = read_status(pid, "VmHWM") if pid else None
                sampled[who] = max(sampled[who], hwm or 0)
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    sampler.join()
    took = time.perf_counter() - started
    if process.returncode != 0:
        sys.exit(f"prepare of the larger dossier failed ({process.returncode})")
    with open(peak_file) as f:
        engine_kb = int(f.read().split()[1])
    mb = engine_kb / 1024
    print(f"prepare with the model: {took:.1f} s; engine peak {mb:.0f} MB (wait4 of the engine); "
          f"last VmHWM read in /proc: engine {sampled['engine'] / 1024:.0f} MB, desk "
          f"{sampled['desk'] / 1024:.0f} MB; wait4 of the desk and its children "
          f"{usage.ru_maxrss / 1024:.0f} MB")
    agree = sampled["engine"] <= engine_kb * 1.01 and sampled["engine"] >= engine_kb * 0.9
    if not agree or usage.ru_maxrss < engine_kb:
        print("  warning: the measures of the engine's peak disagree")
    if not args.keep:
        shutil.rmtree(data)
    shutil.rmtree(os.path.join(work, "root-large"))
    return [f"engine peak memory, {summary['files']} files / {summary['bytes'] / 1e6:.0f} MB",
            f"{mb:.0f} MB", "—", "—", "—", "< 300 MB", "ok" if mb < 300 else "over"]


def main():
    parser = dossier_arguments(__doc__.split("\n\n")[0], 2000, 105, 25_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--name-rules", type=int, default=100,
                        help="names among the values that the rules name, one entity each")
    parser.add_argument("--memory-files", type=int, default=10_000,
                        help="files of the larger dossier (its values in proportion)")
    parser.add_argument("--memory-mb", type=float, default=1000)
    parser.add_argument("--no-memory", action="store_true", help="skip the larger dossier")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vardelin-e2e-", dir=args.work)
    desk_build = os.path.abspath(args.build)
    data = os.path.join(work, "data")
    start = time.perf_counter()
    summary = make_dossier.generate(data, args.files, int(args.mb * 1e6), args.values, args.seed,
                                    name_rules=args.name_rules)
    desk = Desk(desk_build, os.path.join(data, "rules.json"), os.path.join(data, "gazetteer.json"))
    print(f"dossier: {summary['files']} files, {summary['bytes'] / 1e6:.0f} MB, "
          f"{sum(summary['values'].values())} distinct values "
          f"({', '.join(f'{k} {v}' for k, v in summary['values'].items())}), "
          f"{summary['rule_values']} rule values, {summary['lexicon']} names in the model's "
          f"lexicon (written in {time.perf_counter() - start:.0f} s)", flush=True)
    try:
        figures = measure_dossier(args, desk, data, summary, work)
        if not args.no_memory:
            figures.add_row(*measure_memory(args, desk, work))
    finally:
        if args.keep:
            print(f"data kept in {work}")
        else:
            shutil.rmtree(work)
    print()
    figures.print()
    print("floors, measured in this script between the commands:")
    print("(1) read, SHA-256, write a copy and SHA-256 of it, for each source file (hashlib)")
    print("(2) state of a one-file dossier, the smallest desk and engine round trip (fastest "
          "of 3 per run)")
    print("(3) the same as (1) for each exported copy, the bytes of the review copies")
    print("(4) reading the answer, SHA-256 of it, and writing it to a new file")
    print("(5) state of the same dossier, the run before it")


if __name__ == "__main__":
    if LAUNCHED_ENGINE in os.environ:
        launch_engine()
    else:
        main()
