// The streaming download reader against Jansson on the whole reply. The
// input's first three bytes choose the path, the pieces and the bound; the
// rest is the reply. The reader must refuse exactly what Jansson refuses
// (or a value past its bound), take exactly the bytes Jansson decodes for
// the member the SDK's look-up reads, and keep a text that parses to
// Jansson's tree with "" in that member's place.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "mox/common/util/json.h"
#include "tool/json_divert.h"
#include "tool/json_text.h"

namespace {

const std::vector<std::string> kPaths[] = {
    {"data", "fillKeyDataEnc"},
    {"cipherFillKey"},
    {"a", "b", "c"},
};

constexpr size_t kUnbounded = size_t{1} << 30;

/* The member Json_find reads along `path`, and the object holding it. */
const json_t *lookUp(const json_t *root, const std::vector<std::string> &path, json_t **parent) {
  const json_t *at = root;
  for (const std::string &step : path) {
    *parent = const_cast<json_t *>(at);
    at = Json_find(at, step.c_str());
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const std::vector<std::string> &path = kPaths[data[0] % std::size(kPaths)];
  FuzzPieces pieces(data[1]);
  size_t max = data[2] < 0x80 ? kUnbounded : data[2] & 0x7F;
  const char *text = reinterpret_cast<const char *>(data + 3);
  size_t n = size - 3;

  JsonDivert divert(path, max);
  bool fed = true;
  for (size_t at = 0; at < n && fed;) {
    size_t piece = pieces.next(n - at);
    fed = divert.feed(text + at, piece);
    at += piece;
  }

  JsonPtr whole(Json_parse(text, n));
  json_t *parent = nullptr;
  const json_t *member = whole ? lookUp(whole.get(), path, &parent) : nullptr;
  bool isText = member != nullptr && json_is_string(member);
  bool pastBound = isText && json_string_length(member) > max;

  if (!fed) {
    FUZZ_CHECK(!whole || pastBound, "a reply Jansson reads was refused");
    return 0;
  }
  JsonPtr kept(Json_parse(divert.kept().data(), divert.kept().size()));
  FUZZ_CHECK(static_cast<bool>(kept) == static_cast<bool>(whole), "the kept text is JSON exactly when the input is");
  if (!whole) return 0;
  FUZZ_CHECK(!pastBound, "a value past the bound was taken");
  FUZZ_CHECK(divert.complete() == isText, "a value is taken exactly when the look-up finds a text");
  if (isText) {
    FUZZ_CHECK(divert.value().size() == json_string_length(member) &&
                   std::memcmp(divert.value().data(), json_string_value(member), divert.value().size()) == 0,
               "the value taken is the text Jansson decodes");
    const char *name;
    json_t *value;
    json_object_foreach(parent, name, value) {
      if (value == member) {
        json_object_set_new(parent, name, json_string(""));
        break;
      }
    }
  }
  FUZZ_CHECK(json_equal(kept.get(), whole.get()), "the kept text parses to the reply with \"\" for the value");
  return 0;
}
