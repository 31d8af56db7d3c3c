/*
 * Implements State's lookups over the listener list, which is fixed once set, its reset back to
 * the saved defaults, and a sleep that wakes early by polling the stopping flag.
 */
#include "state.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kelvo::local_services {

const Listener* State::listener(std::string_view name) const {
  // Linear search on the listener row's name. The first match wins, and nullptr means there is
  // none.
  auto it = std::find_if(listeners.begin(), listeners.end(), [name](const Listener& l) { return l.row->name == name; });
  return it == listeners.end() ? nullptr : &*it;
}

std::vector<std::string> State::listenerNames() const {
  std::vector<std::string> names;
  for (const Listener& l : listeners) names.emplace_back(l.row->name);
  return names;
}

void State::reset() {
  // Copying `defaults` back discards every change made to config since start.
  config = defaults;
  faults.clear();
  journal.clear();
  seenIds = {};
  business.clear();
  devices.clear();
  sessions.clear();
}

bool State::sleepUnlessStopping(long ms) const {
  using namespace std::chrono;
  // Example: ms = 250 sleeps 100, 100 and then 50 ms, checking `stopping` between the steps. If ms
  // is zero or less, the call returns true at once unless the flag is already set.
  const auto end = steady_clock::now() + milliseconds(ms);
  while (!stopping) {
    auto left = end - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(100)));
  }
  return false;
}

}  // namespace kelvo::local_services
