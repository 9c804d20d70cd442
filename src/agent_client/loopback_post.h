#pragma once

// One HTTP/1.1 POST of a JSON body to 127.0.0.1, with a bearer token, on a connection of its own.
//
//   auto body = vardelin::loopback_post({port, "/agent", token}, R"({"name": ...})",
//                                       std::chrono::seconds(3), 16777216);
//   if (!body) { /* no answer, or not a 200 one */ }

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace vardelin {

struct LoopbackTarget {
  int port = 0;
  std::string path;
  std::string token;
};

// The body of the answer when its status is 200; nothing on every other outcome: no
// connection, a time-out, another status, a body of more than `max_body` bytes, a response that
// is not HTTP. The time-out bounds the connection and each wait for data, not the exchange.
std::optional<std::string> loopback_post(const LoopbackTarget& target, std::string body,
                                         std::chrono::milliseconds timeout, size_t max_body);

}  // namespace vardelin
