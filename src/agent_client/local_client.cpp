#include "agent_client/local_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "agent_client/loopback_post.h"
#include "common/errors.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

[[noreturn]] void unavailable() {
  throw WorkspaceError(std::string(UNAVAILABLE));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// The port of the one URL form accepted, "http://127.0.0.1:PORT/agent" with the scheme in any
// case and at most an empty query and an empty fragment; throws UNAVAILABLE for any other text.
// Each part of a split URL has exactly one acceptable value here (no user or password, the
// address written as such, the path as it is, no query or fragment beyond a bare "?" or "#"),
// so matching that form makes every check of the split URL.
int checked_port(std::string_view url) {
  constexpr std::string_view SCHEME = "http";
  constexpr std::string_view AUTHORITY = "://127.0.0.1:";
  constexpr std::string_view PATH = "/agent";
  if (url.size() < SCHEME.size() ||
      lower_ascii(std::string(url.substr(0, SCHEME.size()))) != SCHEME) {
    unavailable();
  }
  url.remove_prefix(SCHEME.size());
  if (!url.starts_with(AUTHORITY)) {
    unavailable();
  }
  url.remove_prefix(AUTHORITY.size());
  uint32_t port = 0;
  const auto [digits_end, error] = std::from_chars(url.data(), url.data() + url.size(), port);
  if (error != std::errc() || port < 1 || port > 65535) {
    unavailable();
  }
  url.remove_prefix(static_cast<size_t>(digits_end - url.data()));
  if (!url.starts_with(PATH)) {
    unavailable();
  }
  url.remove_prefix(PATH.size());
  if (url.starts_with('?')) {
    url.remove_prefix(1);
  }
  if (url.starts_with('#')) {
    url.remove_prefix(1);
  }
  if (!url.empty()) {
    unavailable();
  }
  return static_cast<int>(port);
}

bool is_token(const std::string& token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string read_descriptor(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a link as the last component; O_NONBLOCK keeps a FIFO from hanging us.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    unavailable();
  }
  std::string bytes;
  char buffer[MAX_DESCRIPTOR_BYTES + 1];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      unavailable();
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > MAX_DESCRIPTOR_BYTES) {
      unavailable();
    }
  }
  return bytes;
}

}  // namespace

Endpoint parse_descriptor(std::string_view bytes) {
  if (bytes.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK || !is_valid_utf8(bytes)) {
    unavailable();
  }
  Json descriptor;
  try {
    descriptor = parse_json(bytes);
  } catch (const InvalidValue&) {
    unavailable();
  }
  if (!descriptor.is_object()) {
    unavailable();
  }
  const auto url = descriptor.find("url");
  const auto token = descriptor.find("token");
  if (url == descriptor.end() || !url->is_string() || token == descriptor.end() ||
      !token->is_string() || !is_token(token->get_ref<const std::string&>())) {
    unavailable();
  }
  return Endpoint{checked_port(url->get_ref<const std::string&>()),
                  token->get_ref<const std::string&>()};
}

std::string request_body(const std::string& name, const Json& args) {
  Json body = Json::object();
  body["name"] = name;
  body["args"] = args;
  return write_json(body, JsonLayout::wire_ascii);
}

LocalClient::LocalClient(std::filesystem::path connection) : m_connection(std::move(connection)) {}

Json LocalClient::call(const std::string& name, const Json& args,
                       std::chrono::milliseconds timeout) const {
  const Endpoint endpoint = parse_descriptor(read_descriptor(m_connection));
  std::string body;
  try {
    body = request_body(name, args);
  } catch (const InvalidValue&) {
    unavailable();
  }

  // The host of the URL is only tested: the connection always goes to the loopback address.
  const std::optional<std::string> received = loopback_post(
      {endpoint.port, "/agent", endpoint.token}, std::move(body), timeout, MAX_RESPONSE_BYTES);
  if (!received) {
    unavailable();
  }
  Json response;
  try {
    response = parse_json(*received);
  } catch (const InvalidValue&) {
    unavailable();
  }
  if (!response.is_object()) {
    unavailable();
  }
  if (response.contains("error")) {
    throw WorkspaceError(std::string(REFUSED));
  }
  const auto result = response.find("result");
  if (result == response.end()) {
    unavailable();
  }
  return *result;
}

}  // namespace vardelin
