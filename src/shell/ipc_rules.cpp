// The display-free rules of command calls: names, access test, bodies, payloads, answers.
#include <fnmatch.h>

#include <cctype>
#include <new>

#include "shell/ipc.h"
#include "shell/sealed.h"
#include "text/codec.h"

namespace shell::ipc {
namespace {

// Keeps the part before the first ';' (all of it when there is none), trims spaces and tabs from
// both ends and lower-cases it, so " Application/JSON ; charset=utf-8" gives "application/json"
// and an empty type gives an empty string.
std::string media_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string_view t = content_type.substr(0, semi);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return text::lower_ascii(t);
}

}  // namespace

std::optional<std::string> command_name(std::string_view uri) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(slash + 1);
  path = path.substr(0, path.find_first_of("?#"));
  auto name = text::percent_decode_exact(path);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> frame_origin(std::string_view uri) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = uri.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = uri.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  return text::lower_ascii(scheme) + "://" + std::string(authority);
}

// Entries are tried in order and the first window pattern that matches wins; a local-only entry is
// skipped, not failed, so a later entry for the same command can still allow it. Patterns are
// fnmatch globs with no flags, so "*" matches every label.
bool allowed(const Context& ctx, std::string_view command, std::string_view label,
             const std::optional<std::string>& origin) {
  // fnmatch needs NUL-terminated strings, which string_view does not promise.
  const std::string cmd(command), lab(label);
  for (const auto& entry : ctx.acl) {
    if (entry.command != cmd) continue;
    if (entry.local_only && (!origin || *origin != ctx.app_origin())) continue;
    for (const auto& pattern : entry.windows)
      if (fnmatch(pattern.c_str(), lab.c_str(), 0) == 0) return true;
  }
  return false;
}

// The name may be over the limit or invalid UTF-8 (accept_call answers such names with this text),
// hence the quoting and the lossy conversion.
std::string refusal_text(std::string_view command) {
  return "Command " + text::utf8_lossy(carriage::quoted_name(command)) + " not allowed by ACL";
}

// The name is checked before the headers, so a call with both out of bounds gets the refusal
// rather than the headers text.
Status accept_call(std::string_view name, std::string_view headers_json) {
  if (name.size() > carriage::kNameLimit || name.find('\0') != std::string_view::npos || !text::valid_utf8(name))
    return Err{refusal_text(name)};
  if (headers_json.size() > carriage::kHeadersLimit) return Err{carriage::headers_too_large_text()};
  return ok();
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

// Parsed without exceptions; one element that is not a pair of strings refuses the whole list.
// Names are lower-cased and repeats joined in arrival order: [["A","1"],["a","2"]] gives {"a": "1,
// 2"}; an empty array gives an empty map.
std::optional<std::map<std::string, std::string>> parse_headers(std::string_view json) {
  auto list = nlohmann::json::parse(json, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& pair : list) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    auto [pos, fresh] = out.emplace(text::lower_ascii(pair[0].get<std::string>()), pair[1].get<std::string>());
    if (!fresh) pos->second += ", " + pair[1].get<std::string>();
  }
  return out;
}

Status accept_body(int fd, uint64_t size, uint64_t limit) {
  // The size is tested first, so an oversized body is reported as too large even when its
  // descriptor did not arrive.
  if (size > limit) return Err{too_large_text(limit)};
  if (fd < 0) return Err{"The call's bytes did not arrive"};
  if (Status sealed_ok = sealed::check(fd, size, sealed::kMapSeals); !sealed_ok)
    return Err{"The call's bytes could not be read: " + sealed_ok.error()};
  return ok();
}

Result<Body> map_body(int fd, uint64_t size) {
  // A zero-size body is never mapped and its descriptor is not looked at.
  if (size == 0) return Body{};
  try {
    auto mapped = sealed::map_readonly(fd, size);
    if (!mapped) return Err{"The call's bytes could not be read: " + mapped.error()};
    // The pointer is read in its own statement before the mapping is moved into Body, since the
    // order of evaluating arguments within one call is unspecified.
    const uint8_t* data = mapped.value().get();
    return Body(std::move(mapped.value()), data, size);
  } catch (const std::bad_alloc&) {
    return Err{kNoMemoryText};  // the mapping found no room: as any allocation that fails
  }
}

Result<Payload> decode_payload(std::string_view command, std::string_view content_type, Body body) {
  const std::string type = media_type(content_type);
  // An empty body under application/json is parsed too and fails, as an empty text is not JSON.
  if (type == "application/json") {
    auto v = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (v.is_discarded())
      return Err{"invalid args for command `" + std::string(command) + "`: the JSON payload could not be read"};
    return Payload{std::move(v)};
  }
  // Only no type and no body give no payload; a body with no type, or a non-JSON type with no
  // body, gives raw bytes.
  if (type.empty() && body.empty()) return Payload{std::monostate{}};
  return Payload{std::move(body)};
}

// Errors carry their text in Form::Error; both byte forms travel as Form::Bytes, in memory or in
// the file; anything else is JSON dumped compact (indent -1) with non-ASCII kept as UTF-8.
Outgoing encode_answer(Result<Answer> r) {
  if (!r.ok()) return Outgoing{carriage::Form::Error, r.error(), {}, {}};
  if (auto* bytes = std::get_if<Bytes>(&r.value())) return Outgoing{carriage::Form::Bytes, {}, std::move(*bytes), {}};
  if (auto* file = std::get_if<sealed::File>(&r.value())) return Outgoing{carriage::Form::Bytes, {}, {}, *file};
  // Invalid UTF-8 in a text must not turn an answer into an exception.
  return Outgoing{carriage::Form::Json,
                  std::get<nlohmann::json>(r.value()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  {},
                  {}};
}

}  // namespace shell::ipc
