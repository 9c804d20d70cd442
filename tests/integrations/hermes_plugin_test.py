"""The Hermes plugin module as a Hermes host runs it.

Usage: hermes_plugin_test.py ENGINE

The bundle is written by the engine's gateway ("agent_bundle"); the module is imported by a
stand-in of the host's registration context; its tools and guard run the real bridge
(ENGINE --agent-client), which calls a stand-in of the desktop application's endpoint.
"""

import http.server
import importlib.machinery
import itertools
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

ENGINE = None
TOKEN = "0123456789abcdef" * 4
_names = itertools.count()


class Endpoint:
    """The desktop application's loopback endpoint: answers each tool call from a table."""

    def __init__(self, answers):
        self.calls = []
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # pylint: disable=invalid-name
                body = self.rfile.read(int(self.headers["Content-Length"]))
                call = json.loads(body)
                endpoint.calls.append(call)
                if self.path != "/agent" or self.headers["Authorization"] != "Bearer " + TOKEN:
                    reply = {"error": "refusé"}
                else:
                    reply = answers(call["name"], call["args"])
                data = json.dumps(reply, ensure_ascii=False).encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_bundle(folder, launcher, connection):
    """Writes the bundles through the gateway and returns the Hermes plugin folder."""
    request = {
        "id": 1,
        "method": "agent_bundle",
        "params": {"output": str(folder), "launcher": launcher, "connection": str(connection)},
    }
    done = subprocess.run(
        [ENGINE, "--private-root", str(folder.parent / "private")],
        input=json.dumps(request) + "\n",
        capture_output=True,
        encoding="utf-8",
        check=True,
    )
    response = json.loads(done.stdout)
    assert "result" in response, response
    return folder / "hermes" / "vardelin"


def import_plugin(plugin_folder):
    """Imports the plugin as the host does: the folder as a package."""
    name = "vardelin_plugin_%d" % next(_names)
    init = plugin_folder / "__init__.py"
    module = types.ModuleType(name)
    module.__file__ = str(init)
    module.__path__ = [str(plugin_folder)]
    module.__package__ = name
    importlib.machinery.SourceFileLoader(name, str(init)).exec_module(module)
    return module


class Context:
    """The host's registration context, keeping what the plugin registers."""

    def __init__(self):
        self.tools = []
        self.hooks = []
        self.skills = []

    def register_tool(self, *, name, toolset, schema, handler):
        self.tools.append({"name": name, "toolset": toolset, "schema": schema, "handler": handler})

    def register_hook(self, hook_name, function):
        self.hooks.append((hook_name, function))

    def register_skill(self, skill_name, path):
        self.skills.append((skill_name, path))


def answers(name, args):
    if name == "vardelin_status":
        return {"result": {"status": "ready"}}
    if name == "vardelin_list_dossiers":
        dossier = {"dossier_id": "dossier-0123456789ab", "name": "Zoé’s"}
        return {"result": {"dossiers": [dossier]}}
    if name == "vardelin_open_dossier":
        return {"result": {"opened": args["dossier_id"], "note": "\u00e9t\u00e9 \U0001f600"}}
    return {"error": "Opération refusée."}


class HermesPluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="vardelin-hermes-"))
        cls.endpoint = Endpoint(answers)
        cls.open_connection = cls.tmp / "open.json"
        cls.open_connection.write_text(
            json.dumps({"url": "http://127.0.0.1:%d/agent" % cls.endpoint.port, "token": TOKEN})
        )
        cls.closed_connection = cls.tmp / "closed.json"
        cls.closed_connection.write_text(
            json.dumps({"url": "http://127.0.0.1:%d/agent" % closed_port(), "token": TOKEN})
        )
        launcher = [ENGINE, "--agent-client"]
        cls.open_folder = write_bundle(cls.tmp / "open bundle", launcher, cls.open_connection)
        cls.closed_folder = write_bundle(cls.tmp / "closed", launcher, cls.closed_connection)

    @classmethod
    def tearDownClass(cls):
        cls.endpoint.close()
        shutil.rmtree(cls.tmp)

    def registered(self, folder):
        context = Context()
        import_plugin(folder).register(context)
        return context

    def test_import_reads_bridge_json(self):
        module = import_plugin(self.open_folder)
        self.assertEqual(
            module.LAUNCHER,
            [ENGINE, "--agent-client", "--connection", str(self.open_connection)],
        )
        self.assertEqual(len(module.TOOLS), 7)

    def test_register_registers_the_tools_the_hook_and_the_skill(self):
        listed = subprocess.run(
            [ENGINE, "--agent-client", "--connection", str(self.open_connection)],
            input='{"jsonrpc": "2.0", "id": 1, "method": "tools/list"}\n',
            capture_output=True,
            encoding="utf-8",
            check=True,
        )
        tools = json.loads(listed.stdout)["result"]["tools"]
        context = self.registered(self.open_folder)
        self.assertEqual(
            [(t["name"], t["toolset"], t["schema"]) for t in context.tools],
            [
                (
                    t["name"],
                    "vardelin",
                    {
                        "name": t["name"],
                        "description": t["description"],
                        "parameters": t["inputSchema"],
                    },
                )
                for t in tools
            ],
        )
        self.assertEqual([name for name, _ in context.hooks], ["pre_tool_call"])
        self.assertEqual(len(context.skills), 1)
        name, path = context.skills[0]
        self.assertEqual(name, "dossiers")
        self.assertEqual(
            pathlib.Path(path), self.open_folder / "skills" / "dossiers-vardelin" / "SKILL.md"
        )
        self.assertTrue(pathlib.Path(path).is_file())

    def test_guard(self):
        block = {
            "action": "block",
            "message": "Session Vardelin : utilisez uniquement les outils vardelin. Si "
            "Vardelin est fermé, ouvrez l’application. Ne lisez pas les originaux.",
        }
        own_skill = {"name": "vardelin:dossiers"}
        cases = [
            # name, keyword arguments, endpoint open, allowed
            ("catalogue tool", {"tool_name": "vardelin_search", "args": {}}, True, True),
            ("extra values", {"tool_name": "vardelin_status", "task_id": 3}, True, True),
            ("todo", {"tool_name": "todo"}, True, True),
            ("clarify", {"tool_name": "clarify", "args": {"question": "?"}}, True, True),
            ("own skill", {"tool_name": "skill_view", "args": own_skill}, True, True),
            (
                "own skill, null file_path",
                {"tool_name": "skill_view", "args": {**own_skill, "file_path": None}},
                True,
                True,
            ),
            (
                "own skill, empty file_path",
                {"tool_name": "skill_view", "args": {**own_skill, "file_path": ""}},
                True,
                True,
            ),
            ("prefixed name", {"tool_name": "mcp_vardelin_vardelin_search"}, True, False),
            ("other prefix", {"tool_name": "mcp__vardelin__vardelin_read_piece"}, True, False),
            ("shell", {"tool_name": "terminal", "args": {"command": "cat x"}}, True, False),
            ("no tool name", {}, True, False),
            ("name not a text", {"tool_name": ["vardelin_status"]}, True, False),
            ("other skill", {"tool_name": "skill_view", "args": {"name": "autre"}}, True, False),
            (
                "own skill with a file",
                {"tool_name": "skill_view", "args": {**own_skill, "file_path": "../x.md"}},
                True,
                False,
            ),
            ("skill view without args", {"tool_name": "skill_view"}, True, False),
            ("catalogue tool, closed", {"tool_name": "vardelin_status"}, False, False),
            ("todo, closed", {"tool_name": "todo"}, False, False),
            ("own skill, closed", {"tool_name": "skill_view", "args": own_skill}, False, False),
        ]
        guards = {
            True: dict(self.registered(self.open_folder).hooks)["pre_tool_call"],
            False: dict(self.registered(self.closed_folder).hooks)["pre_tool_call"],
        }
        for name, kwargs, open_, allowed in cases:
            with self.subTest(name):
                self.assertEqual(guards[open_](**kwargs), None if allowed else block)

    def handlers(self, folder):
        return {t["name"]: t["handler"] for t in self.registered(folder).tools}

    def test_handler_returns_the_tools_data_unescaped(self):
        handlers = self.handlers(self.open_folder)
        before = len(self.endpoint.calls)
        self.assertEqual(
            handlers["vardelin_list_dossiers"]({}, task_id="t"),
            '{"dossiers": [{"dossier_id": "dossier-0123456789ab", "name": "Zoé’s"}]}',
        )
        self.assertEqual(
            handlers["vardelin_open_dossier"]({"dossier_id": "dossier-0123456789ab"}),
            '{"opened": "dossier-0123456789ab", "note": "été \U0001f600"}',
        )
        self.assertEqual(
            self.endpoint.calls[before:],
            [
                {"name": "vardelin_list_dossiers", "args": {}},
                {"name": "vardelin_open_dossier", "args": {"dossier_id": "dossier-0123456789ab"}},
            ],
        )

    def test_handler_failure_is_the_tool_error_escaped(self):
        tool_error = (
            '{"error": "Vardelin indisponible ou op\\u00e9ration refus\\u00e9e. '
            'V\\u00e9rifiez l\\u2019application."}'
        )
        closed = self.handlers(self.closed_folder)
        self.assertEqual(closed["vardelin_list_dossiers"]({}), tool_error)
        # The endpoint answers, but refuses the call.
        refused = self.handlers(self.open_folder)
        self.assertEqual(refused["vardelin_search"]({"dossier_id": "x", "query": "y"}), tool_error)

    def test_a_hanging_bridge_is_killed_at_the_time_limit(self):
        pid_file = self.tmp / "hanging.pid"
        # One line: a launcher element with a line feed is refused.
        script = "import os, time; open(%r, 'w').write(str(os.getpid())); time.sleep(120)" % str(
            pid_file
        )
        folder = write_bundle(
            self.tmp / "hanging", [sys.executable, "-c", script], self.open_connection
        )
        guard = dict(self.registered(folder).hooks)["pre_tool_call"]
        started = time.monotonic()
        self.assertEqual(guard(tool_name="todo")["action"], "block")
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, 5)
        self.assertLess(elapsed, 60)
        pid = int(pid_file.read_text())
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)

    def test_import_fails_without_a_valid_bridge_json(self):
        for name, damage in [
            ("missing", lambda p: p.unlink()),
            ("not JSON", lambda p: p.write_text("{", encoding="utf-8")),
        ]:
            with self.subTest(name):
                copy = self.tmp / ("copy-" + name)
                shutil.copytree(self.open_folder, copy)
                damage(copy / "bridge.json")
                with self.assertRaises((OSError, ValueError)):
                    import_plugin(copy)


if __name__ == "__main__":
    ENGINE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
