/*
 * Runs a loopback HTTP proxy that tunnels CONNECT requests only to the ports of the other
 * listeners. serve() accepts clients on its own thread and gives each one a thread running run(),
 * which reads and parses the request head, picks an answer with allowed(), journals it under the
 * state's mutex, then either refuses or relays bytes both ways. Every wait polls in kPollMs steps
 * so that all threads notice state_.stopping; serve() joins tunnel threads as they finish, and all
 * of them once stopping.
 */
#include "connect_proxy.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace kelvo::local_services {

namespace {

constexpr int kPollMs = 100;
// The head size is checked before each read, so the buffer can pass kMaxHead by up to one chunk
// before the connection is dropped.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr auto kHeadTime = std::chrono::seconds(10);

struct ProxyRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string _trim(std::string text) {
  std::size_t begin = text.find_first_not_of(" \t");
  std::size_t end = text.find_last_not_of(" \t");
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// Parses "METHOD target HTTP/1.x" and the header lines of a request head
// (the text before its empty line).
bool _parseHead(const std::string& head, ProxyRequest& out) {
  std::size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  std::size_t a = first.find(' ');
  std::size_t b = a == std::string::npos ? a : first.find(' ', a + 1);
  if (b == std::string::npos || !first.substr(b + 1).starts_with("HTTP/1.")) return false;
  out.method = first.substr(0, a);
  out.target = first.substr(a + 1, b - a - 1);
  // The head stops before the empty line, so the last header has no CRLF and is read up to npos;
  // any line with no name before a colon fails the whole head.
  while (lineEnd != std::string::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    out.headers.emplace_back(line.substr(0, colon), _trim(line.substr(colon + 1)));
  }
  return true;
}

void _answer(int fd, const char* statusLine) {
  // An empty body and Connection: close, since run() returns right after sending a refusal.
  std::string text = std::string("HTTP/1.1 ") + statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  Socket_sendAll(fd, text.data(), text.size());
}

}  // namespace

int ConnectProxy::bind(std::string& error) { return Socket_listenLoopback(listening_, error); }

void ConnectProxy::serve() {
  while (!state_.stopping) {
    // Finished threads are joined and removed on each turn, so the list holds only running or
    // just-ended tunnels.
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = tunnels_.erase(it);
      } else {
        ++it;
      }
    }
    pollfd p{listening_.get(), POLLIN, 0};
    // A timeout or error just goes round again, which lets the loop see `stopping` within about
    // kPollMs.
    if (poll(&p, 1, kPollMs) <= 0) continue;
    Fd client(accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    auto tunnel = std::make_unique<Tunnel>();
    Tunnel* t = tunnel.get();
    // The thread keeps a pointer to its Tunnel, which stays at one address because the list owns
    // it through unique_ptr; done is set only after run() returns.
    t->thread = std::thread([this, t, fd = std::move(client)]() mutable {
      run(std::move(fd));
      t->done = true;
    });
    tunnels_.push_back(std::move(tunnel));
  }
  for (auto& tunnel : tunnels_) tunnel->thread.join();
  tunnels_.clear();
}

bool ConnectProxy::allowed(const std::string& target, int& port) const {
  std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = target.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  const char* digits = target.data() + colon + 1;
  const char* end = target.data() + target.size();
  auto [stop, error] = std::from_chars(digits, end, port);
  if (error != std::errc() || stop != end || digits == end) return false;
  for (const Listener& l : state_.listeners)
    if (l.port == port && l.row->kind != ListenerKind::ConnectProxy) return true;
  return false;
}

void ConnectProxy::run(Fd client) {
  // Read the request head, waiting at most kHeadTime for it.
  std::string buffer;
  std::size_t headEnd = std::string::npos;
  const auto deadline = std::chrono::steady_clock::now() + kHeadTime;
  char chunk[4096];
  while (headEnd == std::string::npos) {
    // Returning here drops the client with no answer and no journal entry.
    if (state_.stopping || std::chrono::steady_clock::now() > deadline || buffer.size() > kMaxHead) return;
    pollfd p{client.get(), POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = recv(client.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    headEnd = buffer.find("\r\n\r\n");
  }

  ProxyRequest request;
  bool parsed = _parseHead(buffer.substr(0, headEnd), request);
  JournalEntry entry;
  entry.listener = "proxy";
  entry.method = request.method;
  entry.path = request.target;
  entry.headers = request.headers;

  // The journal entry is made before the answer, so that it is there as
  // soon as the client has read what the proxy said.
  int port = 0;
  int status = 200;
  const char* refusal = nullptr;
  Fd upstream;
  // The first failing check picks the status, in this order: 400 for a head that does not parse,
  // 405 for a method other than CONNECT, 403 for a target not allowed, 502 when the target cannot
  // be reached. An unparsed head may leave method and path empty or partial in the entry.
  if (!parsed) {
    status = 400, refusal = "400 Bad Request";
  } else if (request.method != "CONNECT") {
    status = 405, refusal = "405 Method Not Allowed";
  } else if (!allowed(request.target, port)) {
    status = 403, refusal = "403 Forbidden";
  } else if (!(upstream = Socket_connectLoopback(port))) {
    status = 502, refusal = "502 Bad Gateway";
  }
  {
    std::lock_guard lock(state_.mutex);
    // The entry is opened and closed at once with the chosen status, so the tunnel's later traffic
    // is not counted in it.
    std::uint64_t seq = state_.journal.open(std::move(entry));
    state_.journal.close(seq, status, 0, "", nullptr);
  }
  if (refusal) {
    _answer(client.get(), refusal);
    return;
  }
  static constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!Socket_sendAll(client.get(), kEstablished, sizeof kEstablished - 1)) return;

  // Bytes the client sent after its head belong to the tunnel.
  std::string early = buffer.substr(headEnd + 4);
  if (!early.empty() && !Socket_sendAll(upstream.get(), early.data(), early.size())) return;

  // Relay both ways until either side closes.
  while (!state_.stopping) {
    pollfd p[2] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
    // A wake-up with no events, or a poll error, only leads to another check of `stopping`.
    if (poll(p, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (!p[i].revents) continue;
      int from = p[i].fd, to = p[1 - i].fd;
      ssize_t n = recv(from, chunk, sizeof chunk, 0);
      // Interrupted or not-yet-ready reads are retried; a side that closes or fails, or a send
      // that fails, ends run() and with it the tunnel.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || !Socket_sendAll(to, chunk, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace kelvo::local_services
