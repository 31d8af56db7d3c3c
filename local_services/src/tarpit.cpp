#include "tarpit.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace kelvo::local_services {

namespace {

// Connections held at once; a client past this is closed at once instead.
constexpr std::size_t kMaxHeld = 1024;
constexpr int kPollMs = 100;

}  // namespace

int Tarpit::bind(std::string& error) { return Socket_listenLoopback(listening_, error); }

void Tarpit::serve() {
  std::vector<Fd> held;
  std::vector<pollfd> polled;
  char scratch[4096];
  while (!state_.stopping) {
    polled.assign(1, pollfd{listening_.get(), POLLIN, 0});
    for (const Fd& fd : held) polled.push_back(pollfd{fd.get(), POLLIN, 0});
    if (poll(polled.data(), polled.size(), kPollMs) <= 0) continue;
    // Drop closed connections first, walking backwards so that positions
    // in `polled` (shifted by one for the listening socket) stay valid.
    for (std::size_t i = held.size(); i-- > 0;) {
      if (!polled[i + 1].revents) continue;
      ssize_t n = recv(held[i].get(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (polled[0].revents & POLLIN) {
      Fd client(accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client && held.size() < kMaxHeld) held.push_back(std::move(client));
    }
  }
}

}  // namespace kelvo::local_services
