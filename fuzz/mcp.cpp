// Feeds arbitrary bytes to the bridge as MCP input lines, as a hook payload and as a connection
// descriptor: the bridge must answer or refuse, never crash, whatever an agent host or a file
// holds.

#include "agent_client/mcp.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "agent_client/hook.h"
#include "agent_client/local_client.h"
#include "common/errors.h"
#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const vardelin::ToolCall call = [](const std::string&, const vardelin::Json& args) {
    return args;
  };
  std::istringstream in(bytes);
  std::ostringstream out;
  vardelin::serve_mcp(call, in, out);
  std::optional<vardelin::Json> payload;
  try {
    payload = vardelin::parse_json(bytes);
  } catch (const vardelin::InvalidValue&) {
    // The bridge decides on no payload at all then.
  }
  for (const auto adapter : {vardelin::HookAdapter::codex, vardelin::HookAdapter::claude,
                             vardelin::HookAdapter::hermes}) {
    vardelin::hook_response(adapter, payload, call);
  }
  try {
    vardelin::parse_descriptor(bytes);
  } catch (const vardelin::WorkspaceError&) {
    // Refused, as most inputs are.
  }
  return 0;
}
