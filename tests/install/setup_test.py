"""The quiet set-up: one line per step, the tools' output in a log named only when a step fails,
and the failing step's exit status kept.

Usage: setup_test.py SOURCE_DIR

scripts/setup.sh runs against stand-ins of dpkg-query (nothing installed), id, apt-get, node and
npm, each failing when the case asks it to.
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = None

STUB = """#!/bin/sh
echo "{name} $* : sortie bavarde"
echo "{name} : progression" >&2
case " $* " in
  *" {fails} "*) exit {status} ;;
esac
exit 0
"""


class QuietSetupTest(unittest.TestCase):
    def run_setup(self, scope, fails="", status=0):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            stubs = tmp / "bin"
            stubs.mkdir()
            scripts = {"dpkg-query": "#!/bin/sh\nexit 1\n", "id": "#!/bin/sh\necho 0\n",
                       "node": "#!/bin/sh\necho 20\n"}
            for name in ("apt-get", "npm"):
                scripts[name] = STUB.format(name=name, fails=fails or "-", status=status)
            for name, text in scripts.items():
                (stubs / name).write_text(text)
                (stubs / name).chmod(0o755)
            env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", TMPDIR=str(tmp))
            r = subprocess.run(["bash", str(SOURCE / "scripts/setup.sh")] + scope, env=env,
                               capture_output=True, text=True, timeout=120, check=False)
            logs = {p.name: p.read_text() for p in tmp.glob("vardelin-setup.*.log")}
            return r, logs

    def test_steps_that_succeed_print_one_line_each_and_leave_no_log(self):
        for scope, steps in (([], 3), (["--build"], 2)):
            with self.subTest(scope=scope):
                r, logs = self.run_setup(scope)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), steps, r.stderr)
                self.assertTrue(all(line.endswith("… fait") for line in lines), lines)
                self.assertNotIn("bavarde", r.stderr)
                self.assertNotIn("progression", r.stderr)
                self.assertEqual(logs, {})

    def test_a_failing_step_names_its_log_and_keeps_its_status(self):
        for scope, fails, status, line in (
                ([], "install", 100, "Installation de "),
                (["--package"], "update", 7, "Mise à jour de la liste des paquets… échec (code 7)"),
                ([], "ci", 1, "Modules des tests du navigateur (npm ci)… échec (code 1)")):
            with self.subTest(fails=fails):
                r, logs = self.run_setup(scope, fails, status)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(line, r.stderr)
                self.assertEqual(len(logs), 1, r.stderr)
                (name, log), = logs.items()
                self.assertTrue(r.stderr.endswith(name + "\n"), r.stderr)
                # The failing tool's own words, standard output and error, are in the log.
                self.assertRegex(log, rf"(?m)^\S+ {fails} .*: sortie bavarde$")
                self.assertIn(" : progression", log)
                self.assertNotIn("bavarde", r.stderr)


if __name__ == "__main__":
    SOURCE = pathlib.Path(sys.argv[1]).resolve()
    unittest.main(argv=sys.argv[:1], verbosity=2)
