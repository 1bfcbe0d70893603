#pragma once
// Serving the embedded page under the app origin: request -> path -> key -> answer.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/context.h"
#include "shell/scheme.h"

namespace tolven_studio_lib::assets {

// The request URL cut at "?"/"#", stripped of the app origin and one trailing "/",
// percent-decoded as UTF-8 (invalid sequences become U+FFFD); empty becomes "index.html",
// otherwise one leading "/" is dropped. A URL of another origin yields "index.html".
std::string request_path(std::string_view uri, std::string_view app_origin);

// "/" in front unless the text already starts with one.
std::string key_of(std::string_view path);

// The four keys tried in order: the path, path + ".html", path + "/index.html", "index.html".
std::array<std::string, 4> candidate_keys(std::string_view path);

// Type by the file's signature; nullopt when none is recognised.
std::optional<std::string_view> sniff(std::span<const uint8_t> bytes);

// ".svg" by extension; else the signature unless it is "text/plain"; else the extension table.
std::string_view content_type(std::string_view path, std::span<const uint8_t> bytes);

// Brotli in 4,096-byte steps into a buffer that starts at the stored size; nullopt when the
// stream is damaged, truncated or followed by stray bytes.
std::optional<std::string> decompress(std::string_view compressed);

// The decompressed bytes of one key, nullopt when absent or not decompressible.
std::optional<std::string> lookup(const AppContext& ctx, std::string_view key);

// The whole answer to one request of the app scheme, its headers exactly Content-Type and
// Access-Control-Allow-Origin, in that order. Thread-safe; reads nothing from disk.
shell::SchemeResponse serve(const AppContext& ctx, std::string_view request_uri);

}  // namespace tolven_studio_lib::assets
