/*
 * Checks, stores and applies fault rules that bend requests and replies. FaultTable::parse
 * validates a rule, including its params through the kind's checker in kKinds, and add gives it an
 * id. For each request, take picks the first live rule that matches the listener, the path and the
 * `when` members, spending its skip count first and then its times count. The rule taken is copied
 * into taken_, so the returned pointer shows that copy until the next take overwrites it.
 * Fault_answer builds a whole replacement reply; Fault_writeReply edits a handler's reply and
 * writes it as is, padded, streamed oversize or truncated.
 */
#include "faults.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace kelvo::local_services {

namespace {

// A params member that must be a whole number within [min, max].
std::string _checkInteger(const Json& params, const char* name, long long min, long long max, bool required = true) {
  auto it = params.find(name);
  // An absent member is an error only when it is required; an empty result means the params are
  // acceptable.
  if (it == params.end()) return required ? std::string("params.") + name + " is required" : "";
  if (!it->is_number_integer() || it->get<long long>() < min || it->get<long long>() > max)
    return std::string("params.") + name + " must be a whole number from " + std::to_string(min) + " to " +
           std::to_string(max);
  return "";
}

std::string _checkStatus(const Json& params) {
  std::string error = _checkInteger(params, "status", 100, 599);
  // contentType is optional, but when given it must be a text, because Fault_answer assigns it as
  // the reply's content type.
  if (error.empty() && params.contains("contentType") && !params["contentType"].is_string())
    error = "params.contentType must be a text";
  return error;
}

std::string _checkCode(const Json& params) {
  auto it = params.find("value");
  // The value may be a number or a text; Fault_writeReply puts it into the reply's "code"
  // unchanged.
  if (it == params.end() || !(it->is_number() || it->is_string())) return "params.value must be a number or a text";
  return "";
}

// The delay is in milliseconds, at most one hour (3600000).
std::string _checkDelay(const Json& params) { return _checkInteger(params, "ms", 0, 3600 * 1000); }

// Padded and streamed bodies are bounded so that a mistyped rule cannot make
// the stand-in exhaust memory or the disk of a test's output.
constexpr long long kMaxFaultBytes = 1LL << 30;

std::string _checkBytes(const Json& params) { return _checkInteger(params, "bytes", 1, kMaxFaultBytes); }

// send is optional; without it, Fault_writeReply sends half of the reply text.
std::string _checkTruncate(const Json& params) { return _checkInteger(params, "send", 0, kMaxFaultBytes, false); }

std::string _checkNothing(const Json&) { return ""; }

// A dotted member path: names separated by single dots.
std::string _checkMemberPath(const Json& params) {
  auto it = params.find("path");
  if (it == params.end() || !it->is_string())
    return "params.path must be a dotted member path such as \"data.keyHash\"";
  const std::string& path = it->get_ref<const std::string&>();
  // This refuses empty segments. "data..x", ".data" and "data." fail, while "data.keyHash" passes.
  if (path.empty() || path.front() == '.' || path.back() == '.' || path.find("..") != std::string::npos)
    return "params.path must be a dotted member path such as \"data.keyHash\"";
  return "";
}

std::string _checkSetMember(const Json& params) {
  std::string error = _checkMemberPath(params);
  // contains only checks presence, so any JSON value, null included, is accepted.
  if (error.empty() && !params.contains("value")) error = "params.value is required";
  return error;
}

// Two texts, the first not empty, and where they act.
std::string _checkRespell(const Json& params) {
  auto from = params.find("from");
  auto to = params.find("to");
  // from must not be empty: with an empty search text, the loop in Fault_respell would find a
  // match at the same position forever.
  if (from == params.end() || !from->is_string() || from->get_ref<const std::string&>().empty())
    return "params.from must be a text that is not empty";
  if (to == params.end() || !to->is_string()) return "params.to must be a text";
  // When in is absent, the rule acts on the reply text.
  if (auto in = params.find("in"); in != params.end() && *in != "reply" && *in != "plain")
    return "params.in must be \"reply\" or \"plain\"";
  return "";
}

std::string _checkMacForm(const Json& params) {
  auto it = params.find("form");
  if (it != params.end() && *it != "flip" && *it != "swap") return "params.form must be \"flip\" or \"swap\"";
  return "";
}

// FaultKind_find searches this table linearly. Each checker runs at parse time, which is why the
// code below reads params (get_ref on path, from and to, get on bytes) without checking their
// types again.
constexpr std::array kKinds = {
    FaultKind{"status", FaultStage::Answer, _checkStatus},
    FaultKind{"close_early", FaultStage::Answer, _checkNothing},
    FaultKind{"delay", FaultStage::Before, _checkDelay},
    FaultKind{"code", FaultStage::Reply, _checkCode},
    FaultKind{"pad_to", FaultStage::Reply, _checkBytes},
    FaultKind{"oversize", FaultStage::Reply, _checkBytes},
    FaultKind{"truncate", FaultStage::Reply, _checkTruncate},
    // Reply stage for every path but "plain.", which scmAdd applies itself.
    FaultKind{"drop_member", FaultStage::Reply, _checkMemberPath},
    FaultKind{"set_member", FaultStage::Reply, _checkSetMember},
    FaultKind{"respell", FaultStage::Reply, _checkRespell},
    // Read by the filling service's endpoints.
    FaultKind{"bad_plain_hash", FaultStage::Handler, _checkNothing},
    FaultKind{"bad_ct", FaultStage::Handler, _checkNothing},
    FaultKind{"sign_reject", FaultStage::Handler, _checkNothing},
    FaultKind{"keylen_mismatch", FaultStage::Handler, _checkNothing},
    FaultKind{"short_cipherfill", FaultStage::Handler, _checkNothing},
    FaultKind{"short_spmid", FaultStage::Handler, _checkNothing},
    FaultKind{"long_spmid", FaultStage::Handler, _checkNothing},
    // Read by the login and key endpoints.
    FaultKind{"bad_mac", FaultStage::Handler, _checkMacForm},
    FaultKind{"bad_key_hash", FaultStage::Handler, _checkNothing},
    FaultKind{"token_expired", FaultStage::Handler, _checkNothing},
    FaultKind{"token_invalid", FaultStage::Handler, _checkNothing},
};

// The member at a dotted path ("data.keyHash") of a JSON object, or nullptr.
const Json* _member(const Json& object, std::string_view path) {
  // Takes one name per step. "data.keyHash" looks up "data" and then its "keyHash"; a non-object
  // on the way gives nullptr.
  const Json* at = &object;
  while (true) {
    if (!at->is_object()) return nullptr;
    std::size_t dot = path.find('.');
    auto it = at->find(std::string(path.substr(0, dot)));
    if (it == at->end()) return nullptr;
    at = &*it;
    // The last segment returns the member itself, whatever its type.
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

// The object holding the member at a dotted path, and the member's name;
// nullptr when a step on the way is missing or not an object.
Json* _memberParent(Json& object, std::string_view path, std::string& name) {
  Json* at = &object;
  // Follows every segment but the last. The last name is passed back through `name` without
  // checking that it exists, so set_member can create it and drop_member simply erases nothing.
  for (std::size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1)) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(std::string(path.substr(0, dot)));
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  name = path;
  // The parent must be an object, because the member is erased or assigned by name.
  return at->is_object() ? at : nullptr;
}

bool _whenMatches(const Json& when, const Json* body) {
  // A rule without `when` matches every request. A rule with `when` never matches a request whose
  // body is not JSON.
  if (when.is_null()) return true;
  if (!body) return false;
  for (const auto& [name, expected] : when.items()) {
    const Json* value = _member(*body, name);
    if (!value) return false;
    // Compared without member order: ordered objects would compare it.
    if (expected != "present" && nlohmann::json(*value) != nlohmann::json(expected)) return false;
  }
  return true;
}

// A body that ends its object with the padding: the reply text without its
// last '}', then spaces, then '}'. Texts that are not an object get the spaces
// at their end.
struct PaddedBody {
  std::string head;   // what comes before the spaces
  std::string tail;   // what comes after them ("}" or "")
  std::size_t total;  // the whole length

  // For example, text {"a":1} (7 bytes) with wanted 10 gives head {"a":1 and tail }, total 10, so
  // the body is {"a":1 followed by three spaces and }. A wanted length below the text's length
  // cuts nothing.
  PaddedBody(std::string text, std::size_t wanted) {
    if (!text.empty() && text.back() == '}') {
      text.pop_back();
      tail = "}";
    }
    head = std::move(text);
    total = std::max(wanted, head.size() + tail.size());
  }

  // Copies bytes [offset, offset + n) of the padded body into out.
  void copy(std::size_t offset, std::size_t n, char* out) const {
    // spacesEnd is where the tail starts; the bytes from head.size() up to it are spaces.
    const std::size_t spacesEnd = total - tail.size();
    for (std::size_t i = 0; i < n; i++) {
      std::size_t at = offset + i;
      out[i] = at < head.size() ? head[at] : at < spacesEnd ? ' ' : tail[at - spacesEnd];
    }
  }

  std::string text() const {
    // The whole body is built in memory here, which only pad_to uses; oversize streams it through
    // copy instead.
    std::string out(total, ' ');
    copy(0, total, out.data());
    return out;
  }
};

}  // namespace

// Returns nullptr for an unknown name, which parse reports as an unknown kind.
const FaultKind* FaultKind_find(std::string_view name) {
  for (const FaultKind& kind : kKinds)
    if (kind.name == name) return &kind;
  return nullptr;
}

Json FaultRule::toJson() const {
  Json out = {{"id", id},       {"path", path}, {"kind", kind},      {"params", params},
              {"times", times}, {"skip", skip}, {"applied", applied}};
  // listener and when are listed only for rules that set them.
  if (!listener.empty()) out["listener"] = listener;
  if (!when.is_null()) out["when"] = when;
  return out;
}

std::string FaultTable::parse(const Json& request, const std::vector<std::string>& listeners, FaultRule& out) {
  if (!request.is_object()) return "a fault rule must be a JSON object";
  // Unknown members are refused before anything else is checked.
  if (std::string error = Json_unknownMember(request, {"path", "kind", "params", "times", "skip", "when", "listener"});
      !error.empty())
    return error;
  // The rule is built in a local and moved into out only at the end, so out is left untouched on
  // every error.
  FaultRule rule;

  auto path = request.find("path");
  // "*" matches every path; any other path is compared exactly in take, with no prefix matching.
  if (path == request.end() || !path->is_string() || !(*path == "*" || path->get<std::string>().starts_with("/")))
    return "path must be \"*\" or a path beginning with \"/\"";
  rule.path = *path;

  auto kindName = request.find("kind");
  const FaultKind* kind =
      kindName != request.end() && kindName->is_string() ? FaultKind_find(kindName->get<std::string>()) : nullptr;
  if (!kind) return "kind must name a known fault kind";
  rule.kind = *kindName;

  if (auto params = request.find("params"); params != request.end()) {
    if (!params->is_object()) return "params must be an object";
    rule.params = *params;
  }
  // The checker runs whether or not params was given, so a kind with a required member is refused
  // without it.
  if (std::string error = kind->check(rule.params); !error.empty()) return error;

  if (auto times = request.find("times"); times != request.end()) {
    // -1 means unlimited. 0 is refused, since take treats a rule with times 0 as spent.
    if (!times->is_number_integer() || (times->get<long>() < 1 && times->get<long>() != -1))
      return "times must be a positive whole number, or -1 for always";
    rule.times = *times;
  }
  if (auto skip = request.find("skip"); skip != request.end()) {
    if (!skip->is_number_integer() || skip->get<long>() < 0) return "skip must be a whole number of at least 0";
    rule.skip = *skip;
  }
  if (auto when = request.find("when"); when != request.end()) {
    if (!when->is_object() || when->empty()) return "when must be an object of members to match";
    rule.when = *when;
  }
  if (auto listener = request.find("listener"); listener != request.end()) {
    if (!listener->is_string() ||
        std::find(listeners.begin(), listeners.end(), listener->get<std::string>()) == listeners.end())
      return "listener must name a listener";
    rule.listener = *listener;
  }
  out = std::move(rule);
  return "";
}

std::uint64_t FaultTable::add(FaultRule rule) {
  // Ids start at 1 and only grow; neither remove nor clear resets lastId_, so an id is never
  // reused.
  rule.id = ++lastId_;
  rules_.push_back(std::move(rule));
  return lastId_;
}

bool FaultTable::remove(std::uint64_t id) {
  auto it = std::find_if(rules_.begin(), rules_.end(), [id](const FaultRule& r) { return r.id == id; });
  if (it == rules_.end()) return false;
  rules_.erase(it);
  return true;
}

void FaultTable::clear() { rules_.clear(); }

Json FaultTable::list() const {
  Json out = Json::array();
  for (const FaultRule& rule : rules_) out.push_back(rule.toJson());
  return out;
}

const FaultRule* FaultTable::take(std::string_view listener, std::string_view path, const Json* body) {
  for (FaultRule& rule : rules_) {
    // Rules are tried in the order added. A rule is skipped when it is spent, bound to another
    // listener, on another path, or its `when` does not match.
    if (rule.times == 0 || (!rule.listener.empty() && rule.listener != listener) ||
        (rule.path != "*" && rule.path != path) || !_whenMatches(rule.when, body))
      continue;
    // skip counts down only on requests that match. With skip 2 and times 1, the third matching
    // request takes the rule, and the rule is spent afterwards.
    if (rule.skip > 0) {
      rule.skip--;
      continue;
    }
    // A times of -1 is never counted down, so such a rule stays live.
    if (rule.times > 0) rule.times--;
    rule.applied++;
    taken_ = rule;
    return &taken_;
  }
  return nullptr;
}

bool Fault_is(const FaultRule* rule, std::string_view kind) { return rule && rule->kind == kind; }

void Fault_editMember(const FaultRule* rule, MemberScope scope, Json& value) {
  if (!rule || (rule->kind != "drop_member" && rule->kind != "set_member")) return;
  static constexpr std::string_view kPlain = "plain.";
  std::string_view path = rule->params["path"].get_ref<const std::string&>();
  // A path starting with "plain." acts only in the Plain scope, with the prefix removed, so
  // "plain.key" edits member "key" of the plain value. Other paths act only in the Reply scope.
  if (path.starts_with(kPlain) != (scope == MemberScope::Plain)) return;
  if (scope == MemberScope::Plain) path.remove_prefix(kPlain.size());
  std::string name;
  Json* parent = _memberParent(value, path, name);
  if (!parent) return;
  if (rule->kind == "drop_member")
    parent->erase(name);
  else
    (*parent)[name] = rule->params["value"];
}

std::string Fault_respell(const FaultRule* rule, MemberScope scope, std::string text) {
  if (!rule || rule->kind != "respell") return text;
  const bool plain = rule->params.value("in", std::string("reply")) == "plain";
  if (plain != (scope == MemberScope::Plain)) return text;
  const std::string& from = rule->params["from"].get_ref<const std::string&>();
  const std::string& to = rule->params["to"].get_ref<const std::string&>();
  std::string out;
  std::size_t at = 0;
  // Replaces matches left to right without overlap, and the search resumes after each match in the
  // source, so the replacement text is never scanned again. For example, from "aa" to "b" turns
  // "aaa" into "ba".
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size())
    out.append(text, at, found - at).append(to);
  out.append(text, at, std::string::npos);
  return out;
}

Reply Fault_answer(const FaultRule& rule) {
  Reply reply;
  // parse has already checked status as 100..599. A text body (empty by default) is sent as
  // text/plain, any other JSON body as a JSON reply, and a contentType param overrides either one.
  reply.status = rule.params["status"];
  const Json body = rule.params.value("body", Json(""));
  if (body.is_string()) {
    reply.text = body;
    reply.contentType = "text/plain";
  } else {
    reply.json = body;
  }
  if (auto type = rule.params.find("contentType"); type != rule.params.end()) reply.contentType = *type;
  return reply;
}

std::size_t Fault_writeReply(Reply reply, const FaultRule* rule, const std::atomic<bool>& stopping,
                             httplib::Response& response) {
  // With no rule, kind is empty, so none of the branches below apply and the reply is written
  // unchanged.
  const std::string_view kind = rule ? std::string_view(rule->kind) : std::string_view();
  response.status = reply.status;

  // Only a JSON object reply gets its "code" replaced; a text reply is left alone.
  if (kind == "code" && reply.json && reply.json->is_object()) (*reply.json)["code"] = rule->params["value"];
  if (reply.json) Fault_editMember(rule, MemberScope::Reply, *reply.json);

  // Respelling works on the printed text after the member edits, so it can also change what
  // set_member wrote.
  std::string text = Fault_respell(rule, MemberScope::Reply, reply.body());
  if (kind == "pad_to") {
    text = PaddedBody(std::move(text), rule->params["bytes"].get<std::size_t>()).text();
  } else if (kind == "oversize") {
    // Streamed in chunks and made on the fly: the body may be far larger than
    // the stand-in wants to hold.
    auto body = std::make_shared<PaddedBody>(std::move(text), rule->params["bytes"].get<std::size_t>());
    // The full padded length is returned, not the length of any one chunk.
    std::size_t total = body->total;
    response.set_chunked_content_provider(
        reply.contentType, [body, &stopping](std::size_t offset, httplib::DataSink& sink) {
          // Returning false when the server is stopping abandons the stream.
          if (stopping) return false;
          if (offset >= body->total) {
            sink.done();
            return true;
          }
          // Chunks are at most 64 KiB. A total of 150000 is sent as 65536, 65536 and 18928 bytes,
          // and the next call ends the stream with done.
          std::string chunk(std::min<std::size_t>(64 * 1024, body->total - offset), ' ');
          body->copy(offset, chunk.size(), chunk.data());
          return sink.write(chunk.data(), chunk.size());
        });
    return total;
  } else if (kind == "truncate") {
    // Content-Length promises more than is sent; the provider's false return
    // makes the server close the connection after the part it sent.
    std::size_t send = rule->params.value("send", text.size() / 2);
    // The announced length always exceeds what is sent. Text of 10 bytes with no send gives send
    // 5, announced 10; send 12 gives announced 13, with the text padded with spaces to 12 bytes.
    std::size_t announced = std::max(text.size(), send + 1);
    text.resize(send, ' ');
    auto part = std::make_shared<std::string>(std::move(text));
    response.set_content_provider(announced, reply.contentType,
                                  [part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset < part->size()) sink.write(part->data() + offset, part->size() - offset);
                                    // The provider writes whatever is left of the part and then
                                    // returns false, which ends the response.
                                    return false;
                                  });
    // The count returned is the bytes actually sent, not the announced length.
    return send;
  }
  std::size_t length = text.size();
  response.set_content(std::move(text), reply.contentType);
  return length;
}

}  // namespace kelvo::local_services
