#pragma once

// The MCP server of the bridge: JSON-RPC 2.0 over a pair of streams, one message per line,
// offering the seven catalogue tools and forwarding each call.
//
//   vardelin::LocalClient client(connection);
//   vardelin::serve_mcp([&](const std::string& n, const vardelin::Json& a) {
//     return client.call(n, a);
//   }, std::cin, std::cout);

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vardelin {

// The longest MCP input line in UTF-8 bytes, line feed included; also the longest hook input,
// in characters.
inline constexpr size_t LIMIT = 2097152;

// The protocol version answered when the client asks for none of the accepted ones.
inline constexpr std::string_view DEFAULT_PROTOCOL_VERSION = "2025-06-18";
// The protocol versions that "initialize" echoes when asked for.
inline constexpr std::string_view PROTOCOL_VERSIONS[] = {"2025-06-18", "2024-11-05", "2025-11-25",
                                                         "2025-03-26"};

// The one text that agents see for every failed tool call, whatever failed.
inline constexpr std::string_view FAILURE_TEXT =
    "Opération refusée ou Vardelin indisponible. Vérifiez le dossier dans l’application ; ne "
    "lisez pas les originaux.";

// The server's instructions to agents, sent with "initialize".
inline constexpr std::string_view INSTRUCTIONS =
    "Pour les dossiers locaux, utilise vardelin_list_dossiers puis vardelin_open_dossier, "
    "vardelin_read_piece et vardelin_search. La préparation est automatique. Ne lis jamais les "
    "originaux ni la correspondance. Conserve les balises et la référence [DOSSIER_…]. "
    "vardelin_save_result enregistre le résultat réidentifié en privé. Si status=processing, "
    "attends retry_after_seconds puis appelle vardelin_operation_status avec operation_id "
    "jusqu’à complete (résultat dans result) ou failed.";

// A tool call: the tool's data for a name and an arguments object; any exception is a failure.
using ToolCall = std::function<Json(const std::string& name, const Json& args)>;

// Where read_characters stops when the character limit does not stop it first.
enum class ReadUntil { line_feed, end_of_input };

// Reads at most `max_chars` characters (UTF-8 sequences; a stray byte counts as one) into
// `out`, up to and including the next line feed or up to the end of input. Returns how many
// characters were read: 0 when nothing was left.
size_t read_characters(std::streambuf& source, size_t max_chars, ReadUntil until, std::string& out);

// The reply line (without its line feed) to one input line, or nothing for a notification.
std::optional<std::string> mcp_reply(std::string_view line, const ToolCall& call);

// Serves MCP until the input ends (returns 0) or the output fails (returns 1).
int serve_mcp(const ToolCall& call, std::istream& source, std::ostream& destination);

}  // namespace vardelin
