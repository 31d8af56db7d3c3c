// Serves the page on the scheme "orbel": every request, whatever its path,
// gets the whole page, so a sub-resource request on the scheme gets the page
// again and the page must carry everything it needs inline.
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>

namespace orbelin {

class LocalPageSchemeHandler {
 public:
  static constexpr const char* scheme = "orbel";
  static constexpr const char* pageUrl = "orbel://app/index.html";

  explicit LocalPageSchemeHandler(std::string pageData);
  ~LocalPageSchemeHandler();
  LocalPageSchemeHandler(const LocalPageSchemeHandler&) = delete;
  LocalPageSchemeHandler& operator=(const LocalPageSchemeHandler&) = delete;

  // Registers the scheme on context, which must not have loaded anything yet.
  // The handler outlives context's web views.
  void registerOn(WebKitWebContext* context);

 private:
  static void start(WebKitURISchemeRequest* request, gpointer self);

  GBytes* pageData_;
};

}  // namespace orbelin
