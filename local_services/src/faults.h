// The fault engine: rules added through /__ctl/fault that make a request's
// reply wrong in a chosen way. One engine serves every listener and endpoint
// (never /__ctl/ itself). Rules are tried in the order they were added and a
// request takes the first rule that matches it and has applications left.
// Not locked itself: the table is part of the shared state.
#ifndef KELVO_LOCAL_SERVICES_FAULTS_H
#define KELVO_LOCAL_SERVICES_FAULTS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "endpoints.h"
#include "json.h"

namespace kelvo::local_services {

// When a kind acts on a request.
enum class FaultStage {
  Answer,   // answers instead of the endpoint (status, close_early)
  Before,   // acts, then the endpoint answers (delay)
  Handler,  // the endpoint itself reads the rule (the filling, login and key kinds)
  Reply,    // edits or breaks the endpoint's reply (code, pad_to, oversize, truncate)
};

struct FaultKind {
  std::string_view name;
  FaultStage stage;
  // Checks the rule's params; returns what is wrong, or "" when they are good.
  std::string (*check)(const Json& params);
};

// The kind of that name, or nullptr.
const FaultKind* FaultKind_find(std::string_view name);

struct FaultRule {
  std::uint64_t id = 0;
  std::string listener;  // a listener's name, or "" for every listener
  std::string path;      // exact request path, or "*" for every path
  std::string kind;
  Json params = Json::object();
  long times = 1;  // applications left; -1 for always
  long skip = 0;   // matching requests still to let pass before applying
  Json when;       // {member: value or "present"} on the request body; null: any
  std::uint64_t applied = 0;

  Json toJson() const;
};

class FaultTable {
 public:
  // Reads a rule as /__ctl/fault receives it. `listeners` are the names a
  // rule may select. Returns what is wrong, or "" with `out` filled.
  static std::string parse(const Json& request, const std::vector<std::string>& listeners, FaultRule& out);

  std::uint64_t add(FaultRule rule);
  bool remove(std::uint64_t id);
  void clear();
  Json list() const;

  // The rule a request takes, counted as applied; none when no rule matches.
  // A matching rule that still has requests to skip lets this one pass and
  // the later rules are tried.
  const FaultRule* take(std::string_view listener, std::string_view path, const Json* body);

 private:
  std::vector<FaultRule> rules_;
  std::uint64_t lastId_ = 0;
  FaultRule taken_;  // the copy take() hands out, valid until the next call
};

// True when `rule` (or nullptr) is of that kind: how an endpoint asks for
// the Handler-stage kinds it acts on.
bool Fault_is(const FaultRule* rule, std::string_view kind);

// Where a drop_member or set_member rule acts: paths beginning "plain." edit
// the filling service's inner record before it is encrypted, every other
// path the JSON reply.
enum class MemberScope { Reply, Plain };

// Applies a drop_member or set_member rule of that scope to `value` (set
// adds the member when its object exists; a missing object on the way
// leaves `value` as it is). Other rules change nothing.
void Fault_editMember(const FaultRule* rule, MemberScope scope, Json& value);

// A respell rule of that scope applied to `text`: every occurrence of its
// "from" replaced by its "to" ("in": "plain" acts on scmAdd's printed Plain
// before it is encrypted, else on the printed reply). Other rules change
// nothing.
std::string Fault_respell(const FaultRule* rule, MemberScope scope, std::string text);

// The reply a rule of stage Answer gives.
Reply Fault_answer(const FaultRule& rule);

// Writes `reply` into `response` as the rule (or nullptr) shapes it. Returns
// the number of body bytes that will be sent. Streamed bodies stop when
// `stopping` becomes true.
std::size_t Fault_writeReply(Reply reply, const FaultRule* rule, const std::atomic<bool>& stopping,
                             httplib::Response& response);

}  // namespace kelvo::local_services

#endif
