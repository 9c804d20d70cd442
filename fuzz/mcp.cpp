// Feeds arbitrary bytes to the bridge as MCP input lines and as a connection descriptor: the
// bridge must answer or refuse, never crash, whatever an agent host or a file holds.

#include "agent_client/mcp.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "agent_client/local_client.h"
#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const vardelin::ToolCall call = [](const std::string&, const vardelin::Json& args) {
    return args;
  };
  std::istringstream in(bytes);
  std::ostringstream out;
  vardelin::serve_mcp(call, in, out);
  try {
    vardelin::parse_descriptor(bytes);
  } catch (const vardelin::WorkspaceError&) {
    // Refused, as most inputs are.
  }
  return 0;
}
