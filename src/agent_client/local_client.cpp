#include "agent_client/local_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "common/errors.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void unavailable() {
  throw WorkspaceError(std::string(UNAVAILABLE));
}

struct CurlEasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlUrlFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlMultiFree {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiFree>;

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

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One part of a split URL, or nothing when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string text = value != nullptr ? value : "";
  curl_free(value);
  return text;
}

// The port of an endpoint URL, after every check; throws UNAVAILABLE.
int checked_port(const std::string& url) {
  // A NUL would end the text that curl sees and hide what follows it.
  if (url.find('\0') != std::string::npos) {
    unavailable();
  }
  CurlUrl split(curl_url());
  if (!split || curl_url_set(split.get(), CURLUPART_URL, url.c_str(),
                             CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    unavailable();
  }
  const auto scheme = url_part(split.get(), CURLUPART_SCHEME);
  const auto host = url_part(split.get(), CURLUPART_HOST);
  const auto port = url_part(split.get(), CURLUPART_PORT);
  const auto path = url_part(split.get(), CURLUPART_PATH);
  const auto query = url_part(split.get(), CURLUPART_QUERY);
  const auto fragment = url_part(split.get(), CURLUPART_FRAGMENT);
  if (!scheme || lower_ascii(*scheme) != "http" || !host || lower_ascii(*host) != "127.0.0.1" ||
      !port || !all_digits(*port) || path != "/agent" || (query && !query->empty()) ||
      (fragment && !fragment->empty()) || url_part(split.get(), CURLUPART_USER) ||
      url_part(split.get(), CURLUPART_PASSWORD) || url_part(split.get(), CURLUPART_OPTIONS)) {
    unavailable();
  }
  // curl also reads "127.1" or "0x7f.0.0.1" as 127.0.0.1 and forgives missing slashes: the
  // authority must be written as the address itself and its port.
  const size_t slashes = url.find("://");
  if (slashes == std::string::npos || lower_ascii(url.substr(0, slashes)) != "http") {
    unavailable();
  }
  const size_t start = slashes + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string authority = url.substr(start, end - start);
  constexpr std::string_view HOST_PREFIX = "127.0.0.1:";
  if (authority.compare(0, HOST_PREFIX.size(), HOST_PREFIX) != 0 ||
      !all_digits(std::string_view(authority).substr(HOST_PREFIX.size()))) {
    unavailable();
  }
  if (port->size() > 5) {
    unavailable();
  }
  const int number = std::stoi(*port);
  if (number < 1 || number > 65535) {
    unavailable();
  }
  return number;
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

// What the transfer callbacks share.
struct Transfer {
  CURL* handle = nullptr;
  std::chrono::milliseconds timeout{};
  Clock::time_point last_activity;
  curl_off_t moved = 0;
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::string body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  // Any other status makes the call unavailable whatever the body: read no more of it.
  // The cap holds while reading, so an endless body never fills memory.
  if (status != 200 || transfer->body.size() + length > MAX_RESPONSE_BYTES) {
    return 0;
  }
  transfer->body.append(data, length);
  return length;
}

// Keeps the connection's socket, to read its byte counters.
int on_socket(void* user, curl_socket_t socket, curlsocktype) {
  static_cast<Transfer*>(user)->socket = socket;
  return CURL_SOCKOPT_OK;
}

// Bytes moved on the connection so far, headers included (the transfer counters see only the
// bodies); 0 before the connection exists.
curl_off_t bytes_moved(const Transfer& transfer) {
  if (transfer.socket == CURL_SOCKET_BAD) {
    return 0;
  }
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(transfer.socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
    return 0;
  }
  return static_cast<curl_off_t>(info.tcpi_bytes_received + info.tcpi_bytes_acked);
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  const Clock::time_point now = Clock::now();
  // The time-out bounds each wait, not the whole exchange: any byte moved restarts it.
  const curl_off_t moved = bytes_moved(*transfer) + downloaded + uploaded;
  if (moved != transfer->moved) {
    transfer->moved = moved;
    transfer->last_activity = now;
    return 0;
  }
  return now - transfer->last_activity > transfer->timeout ? 1 : 0;
}

// Runs the transfer; true when it completed. curl_easy_perform would wake the progress
// callback only about once a second while idle; waking it every POLL_MS keeps the time-out of
// each wait close to what was asked.
bool perform(CURL* handle) {
  constexpr int POLL_MS = 20;
  CurlMulti multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
    return false;
  }
  bool completed = false;
  for (int running = 1;;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
          completed = message->data.result == CURLE_OK;
        }
      }
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, POLL_MS, nullptr) != CURLM_OK) {
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), handle);
  return completed;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_NOTHING); });
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
  if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
    unavailable();
  }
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

  global_init();
  CurlEasy handle(curl_easy_init());
  if (!handle) {
    unavailable();
  }
  CURL* h = handle.get();
  // The host of the URL is only tested: the connection always goes to the loopback address.
  const std::string target = "http://127.0.0.1:" + std::to_string(endpoint.port) + "/agent";
  CurlList headers;
  for (const std::string& line :
       {"Authorization: Bearer " + endpoint.token, std::string("Content-Type: application/json"),
        // curl would add these; the endpoint needs neither.
        std::string("Accept:"), std::string("Expect:")}) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) {
      unavailable();
    }
    static_cast<void>(headers.release());
    headers.reset(grown);
  }
  Transfer transfer;
  transfer.handle = h;
  transfer.timeout = timeout;

  set(h, CURLOPT_URL, target.c_str());
  // No proxy, whatever the environment says: a proxy must never see the token.
  set(h, CURLOPT_PROXY, "");
  set(h, CURLOPT_NOPROXY, "*");
  set(h, CURLOPT_PROTOCOLS_STR, "http");
  set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_HTTPHEADER, headers.get());
  set(h, CURLOPT_POST, 1L);
  set(h, CURLOPT_POSTFIELDS, body.c_str());
  set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  set(h, CURLOPT_WRITEFUNCTION, on_body);
  set(h, CURLOPT_WRITEDATA, &transfer);
  set(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(h, CURLOPT_XFERINFODATA, &transfer);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
  set(h, CURLOPT_SOCKOPTDATA, &transfer);

  transfer.last_activity = Clock::now();
  if (!perform(h)) {
    unavailable();
  }
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    unavailable();
  }
  Json response;
  try {
    response = parse_json(transfer.body);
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
