/*
 * Opens an address with the program GIO names as the default for its scheme. It first checks that
 * such a program exists, so that a missing one gives the user a sentence saying what to set up
 * instead of GIO's bare error. A launch that still fails returns GIO's own message.
 */
#include "shell/opener.h"

#include <gio/gio.h>

namespace shell {
namespace {

// GIO only says "Operation not supported" when no program takes a scheme; say what to do.
std::string no_handler_text(const std::string& uri) {
  char* raw = g_uri_parse_scheme(uri.c_str());
  std::string scheme = raw ? raw : "";
  g_free(raw);
  if (scheme == "https" || scheme == "http")
    return "No web browser is set up to open " + uri +
           ". Set a default browser (for example: xdg-settings set default-web-browser firefox.desktop) and try "
           "again, or open the address in a browser yourself.";
  if (scheme == "mailto")
    return "No mail program is set up to open " + uri + ". Set a default mail program and try again.";
  return "No application is set up to open " + uri + ".";
}

bool has_default_handler(const std::string& uri) {
  char* scheme = g_uri_parse_scheme(uri.c_str());
  // An address whose scheme cannot be parsed has no handler, so the lookup is skipped and the
  // caller gets the generic sentence.
  GAppInfo* info = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  if (!info) return false;
  g_object_unref(info);
  return true;
}

}  // namespace

Status open_with_default_handler(const std::string& uri) {
  if (!has_default_handler(uri)) return Err{no_handler_text(uri)};
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return ok();
  // GIO may fail without filling in the error, so a fallback keeps the text nonempty.
  std::string text = err ? err->message : "no application can open this address";
  if (err) g_error_free(err);
  return Err{text};
}

}  // namespace shell
