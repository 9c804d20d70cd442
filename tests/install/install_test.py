"""The test build installed into a temporary prefix and run from there, as a user runs it.

Usage: install_test.py BUILD_DIR SOURCE_DIR

The prefix holds a space and an accent, and vardelin-desk is started through a link and by a
relative path: the bundles it writes must still name the installed engine's real file, and the
commands they hold must start it.
"""

import json
import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = SOURCE = None


def run(args, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 300)
    return subprocess.run(args, check=False, **kwargs)


def mcp_lines(*requests):
    lines = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "essai", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
    ]
    lines += [{"jsonrpc": "2.0", "id": 2 + i, "method": m, "params": p}
              for i, (m, p) in enumerate(requests)]
    return "".join(json.dumps(line) + "\n" for line in lines)


class InstalledTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vardelin-install-")
        cls.work = pathlib.Path(cls.tmp.name).resolve()
        cls.prefix = cls.work / "pré fixe"
        r = run(["cmake", "--install", str(BUILD), "--prefix", str(cls.prefix)])
        assert r.returncode == 0, r.stdout + r.stderr
        cls.bin = cls.prefix / "bin"
        cls.examples = cls.prefix / "share/vardelin/examples"
        cls.doc = cls.prefix / "share/doc/vardelin"
        # The desk started through a link in a folder of links, as a PATH entry may hold it.
        (cls.work / "liens").mkdir()
        cls.desk_link = cls.work / "liens/vardelin-desk"
        cls.desk_link.symlink_to(cls.bin / "vardelin-desk")
        cls.root = cls.work / "espace/prive"

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def desk(self, *args, desk=None, cwd=None, model=True):
        cmd = [str(desk or self.desk_link), "--private-root", str(self.root)]
        if model:
            cmd += ["--gazetteer", str(self.examples / "gazetteer.json")]
        return run(cmd + list(args), cwd=cwd)

    def test_layout(self):
        for program in ("vardelin-desk", "vardelin-engine", "vardelin-gateway"):
            with self.subTest(program=program):
                path = self.bin / program
                self.assertTrue(os.access(path, os.X_OK), path)
                # Nothing may still point into the build folder once installed.
                dynamic = run(["readelf", "-d", str(path)]).stdout
                self.assertNotIn(str(BUILD), dynamic)
        wanted = [p.relative_to(SOURCE / "examples")
                  for p in (SOURCE / "examples").rglob("*") if p.is_file()]
        self.assertIn(pathlib.Path("dossier-berthier/pieces-jointes/devis-signe.pdf"), wanted)
        for relative in wanted:
            with self.subTest(example=str(relative)):
                self.assertEqual((self.examples / relative).read_bytes(),
                                 (SOURCE / "examples" / relative).read_bytes())
        # README's links and pictures resolve inside the installed documentation.
        readme = (self.doc / "README.md").read_text(encoding="utf-8")
        links = set(re.findall(r"\]\(((?:docs/)[^)#]+)\)", readme))
        self.assertIn("docs/ui/1-dossier.png", links)
        self.assertIn("docs/ARCHITECTURE.md", links)
        for link in sorted(links) + ["docs/GATEWAY.md", "licences/cpp-httplib.LICENSE"]:
            with self.subTest(doc=link):
                self.assertTrue((self.doc / link).is_file(), link)

    def test_installed_example_road(self):
        dossier = self.examples / "dossier-berthier"
        prepared = self.desk("prepare", str(dossier))
        self.assertEqual(prepared.returncode, 0, prepared.stderr)
        state = self.desk("state", str(dossier), model=False)
        self.assertEqual(state.returncode, 0, state.stderr)
        # Every piece of the example, PDF and Word included, prepared by the installed gateway.
        self.assertIn("À relire : 6 · validées : 0 · à actualiser : 0 · exclues : 0", state.stdout)
        for piece in ("courriers/mise-en-demeure.txt", "pieces-jointes/devis-signe.pdf",
                      "pieces-jointes/attestation-assurance.docx"):
            self.assertIn(piece, state.stdout)

    def test_bundles_start_the_installed_engine(self):
        engine = str((self.bin / "vardelin-engine").resolve())
        relative = os.path.relpath(self.desk_link, self.work / "espace")
        (self.work / "espace").mkdir(exist_ok=True)
        for name, desk, cwd in (("lien", self.desk_link, None),
                                ("relatif", relative, self.work / "espace")):
            with self.subTest(desk=name):
                out = self.work / ("intégrations " + name)
                r = self.desk("agent", "bundle", str(out), desk=desk, cwd=cwd, model=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                bridge = json.loads((out / "hermes/vardelin/bridge.json").read_text())
                self.assertEqual(bridge["launcher"][:2], [engine, "--agent-client"])
                self.assertIn("Pont lancé par les hôtes : " + shlex.quote(engine), r.stdout)

        # The commands the hosts will run, as they run them, against the installed desk serving
        # the installed example.
        out = self.work / "intégrations lien"
        connected = self.desk("agent", "connect", str(self.examples / "dossier-berthier"),
                              str(self.work / "copies"), model=False)
        self.assertEqual(connected.returncode, 0, connected.stderr)
        dossier_id = connected.stdout.split(" : ")[1].strip()
        connection = self.root.parent / "connection.json"
        with subprocess.Popen(
                [str(self.desk_link), "--private-root", str(self.root), "--gazetteer",
                 str(self.examples / "gazetteer.json"), "agent", "serve"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as serve:
            try:
                self.check_host_commands(out, serve, connection, engine, dossier_id)
            finally:
                serve.send_signal(signal.SIGINT)
                serve.wait(timeout=60)
        self.assertFalse(connection.exists())

    def check_host_commands(self, out, serve, connection, engine, dossier_id):
        """The bridge and the hook as Codex starts them from the bundle, while `serve` runs."""
        deadline = time.monotonic() + 60
        while not connection.exists() and serve.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(connection.exists(),
                        serve.stderr.read() if serve.poll() is not None else "")

        server = json.loads((out / "codex/plugins/vardelin/.mcp.json").read_text())
        server = server["mcpServers"]["vardelin"]
        self.assertEqual(server["command"], engine)
        listed = run([server["command"]] + server["args"], input=mcp_lines(
            ("tools/list", {}),
            ("tools/call", {"name": "vardelin_list_dossiers", "arguments": {}})))
        self.assertEqual(listed.returncode, 0, listed.stderr)
        replies = {m["id"]: m for m in map(json.loads, listed.stdout.splitlines())}
        self.assertEqual(len(replies[2]["result"]["tools"]), 7)
        self.assertEqual(replies[3]["result"]["structuredContent"],
                         {"dossiers": [{"id": dossier_id}]})

        hooks = json.loads((out / "codex/plugins/vardelin/hooks/hooks.json").read_text())
        command = hooks["hooks"]["PreToolUse"][0]["hooks"][0]["command"]
        for tool, status, decision in (("mcp__vardelin__vardelin_search", 0, "allow"),
                                       ("Bash", 2, "deny")):
            with self.subTest(hook=tool):
                r = run(["sh", "-c", command], input=json.dumps(
                    {"hook_event_name": "PreToolUse", "tool_name": tool, "tool_input": {}}))
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(json.loads(r.stdout)["hookSpecificOutput"]
                                 ["permissionDecision"], decision)


if __name__ == "__main__":
    BUILD = pathlib.Path(sys.argv[1]).resolve()
    SOURCE = pathlib.Path(sys.argv[2]).resolve()
    unittest.main(argv=sys.argv[:1], verbosity=2)
