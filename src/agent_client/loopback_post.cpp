#include "agent_client/loopback_post.h"

#include <sys/socket.h>

#include <cstdint>
#include <exception>
#include <string_view>

// The vendored cpp-httplib, without TLS, in a namespace of its own: a program that also links
// the system's build of it (with TLS, so with other class layouts) must not mix the two. A
// write to a peer that went away must fail, not raise SIGPIPE in the caller's process. Waits use
// poll: with select, a socket numbered past FD_SETSIZE (a process holding many files) would be
// taken as always ready and every call would fail.
#define CPPHTTPLIB_SEND_FLAGS MSG_NOSIGNAL
#define CPPHTTPLIB_USE_POLL
#define httplib vardelin_httplib
#include <httplib.h>
#undef httplib

namespace vardelin {

std::optional<std::string> loopback_post(const LoopbackTarget& target, std::string body,
                                         std::chrono::milliseconds timeout, size_t max_body) {
  const std::string address = "127.0.0.1";
  vardelin_httplib::ClientImpl client(address, target.port);
  // The address is read as a number: no name lookup. The library uses no proxy.
  client.set_hostname_addr_map({{address, address}});
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  client.set_keep_alive(false);

  vardelin_httplib::Request request;
  request.method = "POST";
  request.path = target.path;
  request.headers = {{"Authorization", "Bearer " + target.token},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  // Another status makes the call fail whatever the body: read none of it.
  request.response_handler = [](const vardelin_httplib::Response& response) {
    return response.status == 200;
  };
  // The cap holds while reading, so an endless body never fills memory.
  std::string received;
  request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    if (received.size() + size > max_body) {
      return false;
    }
    received.append(data, size);
    return true;
  };
  vardelin_httplib::Response response;
  auto error = vardelin_httplib::Error::Success;
  try {
    if (!client.send(request, response, error) || response.status != 200) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    // A response that the library could not read, whatever it was.
    return std::nullopt;
  }
  return received;
}

}  // namespace vardelin
