// The journal: every request the services received, with what they answered,
// so that tests can check what a client sent. Not locked itself: it is part of
// the shared state and used under its mutex.
#ifndef KELVO_LOCAL_SERVICES_JOURNAL_H
#define KELVO_LOCAL_SERVICES_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json.h"

namespace kelvo::local_services {

struct JournalEntry {
  std::uint64_t seq = 0;  // from 1, in order of arrival, never reused
  std::string listener;
  std::string method;
  std::string path;
  std::string query;                                         // the raw query text, without '?'
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // its first kBodyKept bytes
  std::size_t bodyLength = 0;                                // the whole body's length
  int status = 0;                                            // 0 while no reply has been made
  std::size_t replyLength = 0;                               // bytes of reply body sent (or streamed)
  std::string violation;                                     // the protocol rule the request broke, if any
  Json fault;                                                // {"id", "kind"} of the fault rule applied, or null

  Json toJson() const;
};

class Journal {
 public:
  static constexpr std::size_t kBodyKept = 64 * 1024;
  static constexpr std::size_t kEntriesKept = 10000;  // older entries are dropped

  // Records a request on arrival and returns its seq, so that a request that
  // is kept waiting (delay fault) is already visible.
  std::uint64_t open(JournalEntry entry);
  // Completes the entry with what was answered.
  void close(std::uint64_t seq, int status, std::size_t replyLength, const std::string& violation, const Json& fault);
  // {"last": highest seq so far, "entries": entries with seq > since}
  Json since(std::uint64_t since) const;
  // {"<path>": requests received on it since the last clear}; unlike the
  // entries, counts are never dropped.
  Json counts() const;
  void clear();

 private:
  JournalEntry* find(std::uint64_t seq);

  std::deque<JournalEntry> entries_;
  std::map<std::string, std::uint64_t> counts_;
  std::uint64_t last_ = 0;
};

}  // namespace kelvo::local_services

#endif
