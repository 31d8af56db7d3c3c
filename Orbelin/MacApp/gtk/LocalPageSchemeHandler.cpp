/*
 * Copies the page once into a GBytes at construction. Each request on the scheme is answered from
 * a memory stream over those same bytes, with their size given as the length.
 */
#include "LocalPageSchemeHandler.h"

#include <gio/gio.h>

namespace orbelin {

LocalPageSchemeHandler::LocalPageSchemeHandler(std::string pageData)
    : pageData_(g_bytes_new(pageData.data(), pageData.size())) {}

LocalPageSchemeHandler::~LocalPageSchemeHandler() { g_bytes_unref(pageData_); }

void LocalPageSchemeHandler::registerOn(WebKitWebContext* context) {
  // No destroy notify is given, so the context never frees the handler.
  webkit_web_context_register_uri_scheme(context, scheme, start, this, nullptr);
}

// The answer is complete at once, so there is nothing to stop later.
void LocalPageSchemeHandler::start(WebKitURISchemeRequest* request, gpointer self) {
  GBytes* page = static_cast<LocalPageSchemeHandler*>(self)->pageData_;
  GInputStream* stream = g_memory_input_stream_new_from_bytes(page);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(page)));
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request is already finished here, so the local references to the response and the stream
  // are dropped.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace orbelin
