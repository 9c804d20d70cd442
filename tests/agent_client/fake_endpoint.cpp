#include "agent_client/fake_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vardelin::testing {
namespace {

// The request's headers and body, read as far as its Content-Length says.
std::string read_request(int client) {
  // Reads until the header end is seen and the body after it reaches Content-Length; for example,
  // headers ending at offset 100 with Content-Length 20 return once 124 bytes are held. Without
  // the field before the header end, the body length is taken as 0. A closed or failed socket
  // returns whatever has arrived so far.
  std::string request;
  char buffer[65536];
  for (;;) {
    const size_t head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      const size_t field = request.find("Content-Length: ");
      if (field != std::string::npos && field < head_end) {
        // 16 is the length of the matched "Content-Length: ", so parsing starts at the digits; the
        // field name is matched case-sensitively.
        length = std::strtoul(request.c_str() + field + 16, nullptr, 10);
      }
      if (request.size() >= head_end + 4 + length) {
        return request;
      }
    }
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return request;
    }
    request.append(buffer, static_cast<size_t>(n));
  }
}

void send_all(int client, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE in the test process; any
    // failed or zero-length send simply stops sending.
    const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

FakeEndpoint::FakeEndpoint() {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel choose a free one, which getsockname then writes back into
  // address.
  socklen_t size = sizeof address;
  if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(m_listener, 16) != 0 ||
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe(m_stop) != 0) {
    throw std::runtime_error("cannot listen on the loopback address");
  }
  m_port = ntohs(address.sin_port);
}

FakeEndpoint::~FakeEndpoint() {
  if (m_thread.joinable()) {
    const char stop = 's';
    // The byte is never read, so the pipe stays readable and wakes both the poll in run and the
    // silent hold in serve before the join.
    static_cast<void>(::write(m_stop[1], &stop, 1));
    m_thread.join();
  }
  ::close(m_stop[0]);
  ::close(m_stop[1]);
  ::close(m_listener);
}

bool FakeEndpoint::connection_pending() const {
  // A zero timeout reports whether a connection is queued, without blocking and without accepting
  // it.
  pollfd p{m_listener, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void FakeEndpoint::run(const std::function<void(int client)>& handle) {
  for (;;) {
    pollfd p[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    // Returns on a poll error, or once the stop pipe is readable, even when a connection is also
    // pending.
    if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) {
      return;
    }
    const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    handle(client);
    ::close(client);
  }
}

void FakeEndpoint::serve(std::function<std::string(const std::string& request)> answer) {
  m_thread = std::thread([this, answer = std::move(answer)] {
    run([&](int client) {
      const std::string request = read_request(client);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
      }
      const std::string response = answer(request);
      // An empty answer parks this connection until the stop byte arrives, so the accept loop
      // serves nobody else meanwhile.
      if (response.empty()) {
        // Hold the connection open, silent, until the test ends.
        pollfd p{m_stop[0], POLLIN, 0};
        ::poll(&p, 1, -1);
        return;
      }
      send_all(client, response);
    });
  });
}

void FakeEndpoint::serve_in_pieces(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  m_thread = std::thread([this, pieces = std::move(pieces), gap] {
    run([&](int client) {
      read_request(client);
      for (const auto& piece : pieces) {
        std::this_thread::sleep_for(gap);
        send_all(client, piece);
      }
    });
  });
}

void FakeEndpoint::serve_endless_body() {
  m_thread = std::thread([this] {
    run([&](int client) {
      read_request(client);
      send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"result\": \"");
      // A 1 MiB chunk is sent repeatedly with no Content-Length, so neither the body nor its JSON
      // string ever ends; the loop exits only when send fails after the client leaves.
      const std::string chunk(1 << 20, 'x');
      for (;;) {
        const ssize_t n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          return;
        }
      }
    });
  });
}

std::vector<std::string> FakeEndpoint::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

std::string http_response(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace vardelin::testing
