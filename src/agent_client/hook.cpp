/*
 * Decides whether an agent host's pre-tool-use hook lets a tool run. hook_response takes tool_name
 * from the payload and checks it with allowed_name against the fixed host tools, or an adapter
 * prefix followed by a catalogue tool name. Only then does it probe the desktop application
 * through the status tool. decision_object shapes the outcome as hermes' action/message object or
 * the PreToolUse hookSpecificOutput used for codex and claude, and the exit code is 0 to allow and
 * 2 to deny.
 */
#include "agent_client/hook.h"

#include <span>
#include <string>

#include "agent_catalog/catalog.h"
#include "agent_client/local_client.h"

namespace vardelin {
namespace {

// Host tools pass by exact name under every adapter, with no prefix and no catalogue lookup.
constexpr std::string_view HOST_TOOLS[] = {"clarify",         "todo",      "request_user_input",
                                           "AskUserQuestion", "TodoWrite", "update_plan"};
constexpr std::string_view PLUGIN_PREFIXES[] = {"mcp__vardelin__",
                                                "mcp__plugin_vardelin_vardelin__"};
constexpr std::string_view HERMES_PREFIXES[] = {"mcp_vardelin_"};

std::span<const std::string_view> prefixes(HookAdapter adapter) {
  if (adapter == HookAdapter::hermes) {
    return HERMES_PREFIXES;
  }
  return PLUGIN_PREFIXES;
}

// For claude, "mcp__plugin_vardelin_vardelin__X" is cut to "X" and passes only if find_tool finds
// "X"; under hermes the same name fails because only "mcp_vardelin_" is tried.
bool allowed_name(HookAdapter adapter, std::string_view name) {
  for (const auto host_tool : HOST_TOOLS) {
    if (name == host_tool) {
      return true;
    }
  }
  for (const auto prefix : prefixes(adapter)) {
    if (name.substr(0, prefix.size()) == prefix &&
        find_tool(name.substr(prefix.size())) != nullptr) {
      return true;
    }
  }
  return false;
}

// Any exception from the call counts as not ready. The reply must be an object whose "status"
// member equals the string "ready".
bool ready(const ToolCall& call) {
  try {
    const Json status = call(std::string(tool(ToolId::status).name), Json::object());
    const auto member = status.is_object() ? status.find("status") : status.end();
    return status.is_object() && member != status.end() && *member == "ready";
  } catch (...) {
    return false;
  }
}

Json decision_object(HookAdapter adapter, bool allowed, std::string_view reason) {
  const std::string message(reason);
  Json decision = Json::object();
  if (adapter == HookAdapter::hermes) {
    decision["action"] = allowed ? "allow" : "block";
    decision["message"] = message;
    return decision;
  }
  Json output = Json::object();
  output["hookEventName"] = "PreToolUse";
  output["permissionDecision"] = allowed ? "allow" : "deny";
  output["permissionDecisionReason"] = message;
  decision["hookSpecificOutput"] = std::move(output);
  return decision;
}

}  // namespace

std::optional<HookAdapter> hook_adapter(std::string_view name) {
  if (name == "codex") {
    return HookAdapter::codex;
  }
  if (name == "claude") {
    return HookAdapter::claude;
  }
  if (name == "hermes") {
    return HookAdapter::hermes;
  }
  return std::nullopt;
}

HookDecision hook_response(HookAdapter adapter, const std::optional<Json>& payload,
                           const ToolCall& call) {
  // A non-string tool_name is kept as is so the is_string test below denies it; a missing payload
  // or member leaves a name that no host tool or prefix matches.
  Json name = "";
  if (payload && payload->is_object()) {
    const auto member = payload->find("tool_name");
    if (member != payload->end()) {
      name = *member;
    }
  }
  bool allowed = name.is_string() && allowed_name(adapter, name.get_ref<const std::string&>());
  std::string_view reason = allowed ? std::string_view() : BLOCK_REASON;
  // The probe runs only for names that passed, so blocked names never reach the application.
  if (allowed && !ready(call)) {
    allowed = false;
    reason = UNAVAILABLE;
  }
  return HookDecision{decision_object(adapter, allowed, reason), allowed ? 0 : 2, reason};
}

}  // namespace vardelin
