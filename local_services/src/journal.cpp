#include "journal.h"

namespace kelvo::local_services {

Json JournalEntry::toJson() const {
  Json headerObject = Json::object();
  for (const auto& [name, value] : headers) {
    // A header sent twice is kept as a list, so that duplicates stay visible.
    auto it = headerObject.find(name);
    if (it == headerObject.end())
      headerObject[name] = value;
    else if (it->is_array())
      it->push_back(value);
    else
      *it = Json::array({*it, value});
  }
  Json out = {
      {"seq", seq},
      {"listener", listener},
      {"method", method},
      {"path", path},
      {"query", query},
      {"headers", std::move(headerObject)},
      {"body", body},
      {"bodyLength", bodyLength},
      {"status", status},
      {"replyLength", replyLength},
      {"violation", violation.empty() ? Json(nullptr) : Json(violation)},
      {"fault", fault},
  };
  return out;
}

std::uint64_t Journal::open(JournalEntry entry) {
  entry.seq = ++last_;
  counts_[entry.path]++;
  if (entry.body.size() > kBodyKept) entry.body.resize(kBodyKept);
  entries_.push_back(std::move(entry));
  if (entries_.size() > kEntriesKept) entries_.pop_front();
  return last_;
}

JournalEntry* Journal::find(std::uint64_t seq) {
  // Entries are in seq order without gaps, so the position follows from the first.
  if (entries_.empty() || seq < entries_.front().seq || seq > entries_.back().seq) return nullptr;
  return &entries_[seq - entries_.front().seq];
}

void Journal::close(std::uint64_t seq, int status, std::size_t replyLength, const std::string& violation,
                    const Json& fault) {
  JournalEntry* e = find(seq);
  if (!e) return;  // dropped meanwhile, or the journal was reset while the request ran
  e->status = status;
  e->replyLength = replyLength;
  e->violation = violation;
  e->fault = fault;
}

Json Journal::since(std::uint64_t since) const {
  Json entries = Json::array();
  for (const JournalEntry& e : entries_)
    if (e.seq > since) entries.push_back(e.toJson());
  return Json{{"last", last_}, {"entries", std::move(entries)}};
}

void Journal::clear() {
  // seq goes on from where it was: a request still running across a reset
  // then finds no entry to complete instead of completing a newer one.
  entries_.clear();
  counts_.clear();
}

Json Journal::counts() const {
  Json out = Json::object();
  for (const auto& [path, n] : counts_) out[path] = n;
  return out;
}

}  // namespace kelvo::local_services
