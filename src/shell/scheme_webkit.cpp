/*
 * Connects custom schemes to a WebKit context and answers their requests from plain SchemeResponse
 * values. register_scheme marks the scheme secure and CORS-enabled before registering the
 * callback, and finish later turns one response into a WebKit response on the main thread.
 */
#include "shell/scheme_webkit.h"

#include <libsoup/soup.h>

#include "shell/callback_data.h"
#include "shell/pool.h"

namespace shell {

void register_scheme(WebKitWebContext* web, const std::string& name, WebKitURISchemeRequestCallback callback,
                     gpointer data, GDestroyNotify free_data) {
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sm, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, name.c_str());
  webkit_web_context_register_uri_scheme(web, name.c_str(), callback, data, free_data);
}

namespace {

SoupMessageHeaders* soup_headers(const SchemeResponse& r) {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  return h;
}

}  // namespace

void finish(WebKitURISchemeRequest* request, SchemeResponse r) {
  assert_main_thread();
  // The length is read before the body is moved into the bytes object, after which r.body no
  // longer holds it.
  const auto size = static_cast<gint64>(r.body.size());
  GBytes* bytes = bytes_owning(std::move(r.body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, and the response its own to the stream, so
  // each local reference is dropped once it has been passed on.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(res, static_cast<guint>(r.status), nullptr);
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(res, r.content_type.c_str());
  if (!r.headers.empty()) webkit_uri_scheme_response_set_http_headers(res, soup_headers(r));
  webkit_uri_scheme_request_finish_with_response(request, res);
  g_object_unref(res);
}

}  // namespace shell
