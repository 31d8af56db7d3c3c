/*
 * A JSON request body for the services, built member by member in the
 * order the peers expect (printed in that order, tool/json_text.h). The
 * first member that cannot be added makes the whole body fail: get() is
 * then null with 0x0A000006 when a text could not be made (it is not
 * UTF-8), else 0x0A00000E (no memory, or a name given twice).
 *
 *   RequestBody body;
 *   body.text("spmId", serial).number("type", 2);
 *   json_t *reply = Net_post(url, body.get(), headers, 2);
 */
#ifndef KELVO_SAF_NETWORK_REQUEST_BODY_H
#define KELVO_SAF_NETWORK_REQUEST_BODY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <jansson.h>

#include "core/saf_error.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/json.h"
#include "tool/json_text.h"

class RequestBody {
 public:
  RequestBody() : object_(json_object()), ok_(object_ != nullptr) {}

  RequestBody &text(const char *name, const std::string &value) {
    json_t *item = json_stringn(value.data(), value.size());
    notText_ = notText_ || item == nullptr; /* not UTF-8 (or, rarely, no memory) */
    return add(name, item);
  }
  RequestBody &number(const char *name, int64_t value) { return add(name, json_integer(value)); }
  RequestBody &flag(const char *name, bool value) { return add(name, json_boolean(value)); }
  /* An array of one text. */
  RequestBody &list(const char *name, const std::string &only) {
    json_t *array = json_array();
    if (array != nullptr && json_array_append_new(array, json_string(only.c_str())) != 0) {
      json_decref(array);
      array = nullptr;
    }
    return add(name, array);
  }
  /* Lowercase hex digits of the bytes. */
  RequestBody &hex(const char *name, const uint8_t *bytes, size_t n) {
    std::string digits(2 * n, '\0');
    byte2hex(bytes, n, digits.data());
    return text(name, digits);
  }
  RequestBody &base64(const char *name, const uint8_t *bytes, size_t n) {
    std::string encoded(4 * ((n + 2) / 3) + 1, '\0');
    encoded.resize(base64_encode(bytes, n, encoded.data()));
    return text(name, encoded);
  }

  /* The body, or null with 0x0A00000E. */
  const json_t *get() const {
    if (ok_) return object_.get();
    Saf_fail(notText_ ? SAF_ERR_INVALID_PARAM : SAF_ERR_MEMORY);
    return nullptr;
  }

 private:
  /* Takes `item` over, also when it is not added. */
  RequestBody &add(const char *name, json_t *item) {
    if (!ok_ || item == nullptr || Json_find(object_.get(), name) != nullptr) {
      json_decref(item);
      ok_ = false;
      return *this;
    }
    ok_ = json_object_set_new(object_.get(), name, item) == 0; /* frees the item on failure */
    return *this;
  }

  JsonPtr object_;
  bool ok_;
  bool notText_ = false;
};

#endif
