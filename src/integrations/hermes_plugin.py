"""Vardelin for Hermes: the seven Vardelin tools, a guard on every tool call, and the skill.

The tools run the Vardelin bridge once per call, from the command in bridge.json beside this
module; nothing else of the engine is loaded. Only the Python standard library is used.
"""

import json
import pathlib
import subprocess

_FOLDER = pathlib.Path(__file__).parent

# A missing or malformed bridge.json must fail the import: without it no tool can work.
with open(_FOLDER / "bridge.json", encoding="utf-8") as _file:
    _CONFIG = json.load(_file)
LAUNCHER = _CONFIG["launcher"]
TOOLS = _CONFIG["tools"]

TOOLSET = "vardelin"
SKILL_NAME = "dossiers"
HOOK_NAME = "pre_tool_call"
OWN_SKILL = "vardelin:dossiers"
CLIENT_NAME = "vardelin-hermes"
CLIENT_VERSION = "@PROJECT_VERSION@"
PROTOCOL_VERSION = "2025-06-18"
CALL_FAILED = "Vardelin unavailable"
BLOCK_MESSAGE = (
    "Session Vardelin : utilisez uniquement les outils vardelin. Si Vardelin est fermé, "
    "ouvrez l’application. Ne lisez pas les originaux."
)
TOOL_ERROR = "Vardelin indisponible ou opération refusée. Vérifiez l’application."

CALL_TIMEOUT = 600
PROBE_TIMEOUT = 5

_ALLOWED = frozenset([tool["name"] for tool in TOOLS] + ["todo", "clarify"])


class CallFailed(Exception):
    """A tool call that did not return the tool's data."""


def _call(name, arguments, timeout=CALL_TIMEOUT):
    """Runs the bridge for one tool call and returns the tool's data; raises on any failure."""
    messages = [
        {
            "jsonrpc": "2.0",
            "id": 1,
            "method": "initialize",
            "params": {
                "protocolVersion": PROTOCOL_VERSION,
                "capabilities": {},
                "clientInfo": {"name": CLIENT_NAME, "version": CLIENT_VERSION},
            },
        },
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {
            "jsonrpc": "2.0",
            "id": 2,
            "method": "tools/call",
            "params": {"name": name, "arguments": arguments},
        },
    ]
    request = "\n".join(json.dumps(m, ensure_ascii=True) for m in messages) + "\n"
    try:
        done = subprocess.run(
            LAUNCHER,
            input=request,
            capture_output=True,
            encoding="utf-8",
            timeout=timeout,
            check=False,
        )
    except subprocess.TimeoutExpired as error:
        # run() has killed the bridge already.
        raise CallFailed(CALL_FAILED) from error
    if done.returncode != 0:
        raise CallFailed(CALL_FAILED)
    lines = done.stdout.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    replies = [json.loads(line) for line in lines]
    for reply in replies:
        if isinstance(reply, dict) and reply.get("id") == 2:
            if "result" not in reply:
                raise CallFailed(CALL_FAILED)
            result = reply["result"]
            if result.get("isError") is True:
                raise CallFailed(CALL_FAILED)
            return result["structuredContent"]
    raise CallFailed(CALL_FAILED)


def _is_own_skill_view(tool_name, args):
    return (
        tool_name == "skill_view"
        and isinstance(args, dict)
        and args.get("name") == OWN_SKILL
        and args.get("file_path") in (None, "")
    )


def _ready():
    try:
        status = _call("vardelin_status", {}, timeout=PROBE_TIMEOUT)
    except Exception:  # pylint: disable=broad-except
        return False
    return isinstance(status, dict) and status.get("status") == "ready"


def guard(tool_name="", args=None, **_):
    """The pre_tool_call hook: nothing lets the call go on, a block object stops it."""
    allowed = isinstance(tool_name, str) and tool_name in _ALLOWED
    if (allowed or _is_own_skill_view(tool_name, args)) and _ready():
        return None
    return {"action": "block", "message": BLOCK_MESSAGE}


def _handler(name):
    def handle(params, **_):
        try:
            return json.dumps(_call(name, params), ensure_ascii=False)
        except Exception:  # pylint: disable=broad-except
            # Whatever failed, the agent sees one fixed text and never the engine's messages.
            return json.dumps({"error": TOOL_ERROR}, ensure_ascii=True)

    return handle


def register(ctx):
    """Registers the seven tools, the guard and the skill with the Hermes host."""
    for tool in TOOLS:
        ctx.register_tool(
            name=tool["name"],
            toolset=TOOLSET,
            schema={
                "name": tool["name"],
                "description": tool["description"],
                "parameters": tool["inputSchema"],
            },
            handler=_handler(tool["name"]),
        )
    ctx.register_hook(HOOK_NAME, guard)
    ctx.register_skill(SKILL_NAME, _FOLDER / "skills" / "dossiers-vardelin" / "SKILL.md")
