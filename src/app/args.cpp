/*
 * Reads one text argument from a command's JSON payload and words its failures as the shell's
 * invalid-args texts. A bytes payload is refused outright; a missing key or a null is nullopt only
 * when the argument is optional.
 */
#include "app/args.h"

namespace tolven_studio_lib {
namespace {

using Json = nlohmann::json;
using shell::Err;

std::string invalid(const std::string& cmd, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

}  // namespace

shell::Result<std::optional<std::string>> text_arg(const shell::Request& req, const std::string& key, bool required) {
  const std::string& cmd = req.name;
  if (std::holds_alternative<shell::Body>(req.payload))
    return Err{invalid(cmd, key,
                       "command " + cmd + " expected a value for key " + key +
                           " but the IPC call used a bytes payload")};
  const Json* value = nullptr;
  // A JSON payload that is not an object is treated like one without the key, so a required
  // argument then gets the missing-key error.
  if (const auto* args = std::get_if<Json>(&req.payload); args && args->is_object()) {
    if (auto it = args->find(key); it != args->end()) value = &*it;
  }
  if (!value) {
    if (required) return Err{invalid(cmd, key, "command " + cmd + " missing required key " + key)};
    return std::optional<std::string>();
  }
  // A null for a required argument falls through to the type error, worded "invalid type: null,
  // expected a string".
  if (value->is_null() && !required) return std::optional<std::string>();
  if (!value->is_string())
    return Err{invalid(cmd, key, std::string("invalid type: ") + value->type_name() + ", expected a string")};
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace tolven_studio_lib
