#pragma once

// The hook guard: the decision printed when an agent host runs the bridge as a pre-tool-use
// hook. Only the catalogue's tools under the host's prefixes and a few host tools pass, and
// only while the desktop application answers its readiness probe.
//
//   auto [decision, exit_code] = vardelin::hook_response(vardelin::HookAdapter::codex,
//                                                         payload, call);

#include <optional>
#include <string_view>

#include "agent_client/mcp.h"
#include "common/json.h"

namespace vardelin {

// The agent host that runs the hook: it sets the allowed tool names and the decision's form.
enum class HookAdapter { codex, claude, hermes };

// The reason given when a tool outside the allowed names is denied.
inline constexpr std::string_view BLOCK_REASON =
    "Session Vardelin : utilisez les outils vardelin pour lire, chercher et enregistrer. Les "
    "autres outils sont bloqués dans cette session protégée.";

// The sentence written to standard error whenever the hook denies.
inline constexpr std::string_view HOOK_DENIED =
    "Accès refusé par Vardelin. Utilisez uniquement ses outils sur les dossiers connectés.";

// The adapter named on the command line, or nothing for any other name.
std::optional<HookAdapter> hook_adapter(std::string_view name);

// The decision object to print and the process's exit code.
struct HookDecision {
  Json decision;
  int exit_code = 0;  // 0 allowed, 2 denied
  // Why the tool was denied (BLOCK_REASON or UNAVAILABLE); empty when it is allowed.
  std::string_view reason;
};

// The decision for the host's payload (nothing when it sent none or it did not parse). Never
// fails: a failed probe denies.
HookDecision hook_response(HookAdapter adapter, const std::optional<Json>& payload,
                           const ToolCall& call);

}  // namespace vardelin
