/*
 * Serves the embedded page's files. A request URI becomes a relative path, which is tried against
 * up to four asset keys; the first that is found and decompresses is sent. Its content type comes
 * from byte signatures checked in a fixed order of kinds, then from the path's extension, with
 * .svg settled before any sniffing. When no key yields a file the answer is a 500 with plain text.
 * Both answers carry the app origin as Access-Control-Allow-Origin.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "text/codec.h"

namespace tolven_studio_lib::assets {
namespace {

constexpr size_t kStep = 4096;

using Bytes = std::span<const uint8_t>;

// Returns false when the bytes end before the signature does, so a check at an offset past the end
// of short input never reads outside it.
bool at(Bytes b, size_t offset, std::string_view sig) {
  if (b.size() < offset + sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i)
    if (b[offset + i] != uint8_t(sig[i])) return false;
  return true;
}

std::optional<std::string_view> sniff_ftyp(Bytes b) {
  // "ftyp" at offset 4 already needs 8 bytes; the 12-byte test covers the four-byte brand read
  // from offset 8.
  if (!at(b, 4, "ftyp") || b.size() < 12) return std::nullopt;
  std::string_view brand(reinterpret_cast<const char*>(b.data()) + 8, 4);
  if (brand == "avif" || brand == "avis") return "image/avif";
  if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx") return "image/heic";
  if (brand == "mif1" || brand == "msf1") return "image/heif";
  if (brand == "M4A " || brand == "M4B ") return "audio/mp4";
  if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return "video/x-m4v";
  if (brand == "qt  ") return "video/quicktime";
  if (brand.substr(0, 3) == "3g2") return "video/3gpp2";
  // Only the first three characters count, so any brand beginning "3gp" is taken as 3GPP.
  if (brand.substr(0, 3) == "3gp") return "video/3gpp";
  for (std::string_view mp4 : {"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41", "mp42",
                               "avc1", "dash", "mmp4", "MSNV", "NDAS", "F4V ", "F4P "})
    if (brand == mp4) return "video/mp4";
  return std::nullopt;
}

// The tag openers that mark a document as HTML, after leading white space, compared without
// case and followed by a space or ">".
bool looks_like_html(Bytes b) {
  // i ends at the first byte that is not white space, or at the end when everything is.
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f'))
    ++i;
  static constexpr std::string_view tags[] = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
      "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--"};
  for (std::string_view tag : tags) {
    // A tag needs one more byte after it for the space-or-">" test, so text that ends right after
    // "<html" is not matched.
    if (b.size() < i + tag.size() + 1) continue;
    bool same = true;
    // Each byte is lowered before comparing, and the tags are all lower case, so "<HTML>" matches
    // as well as "<html>".
    for (size_t k = 0; k < tag.size() && same; ++k) same = text::lower_ascii(char(b[i + k])) == tag[k];
    uint8_t end = b[i + tag.size()];
    // The byte after the tag keeps short tags from matching longer names: "<a" does not match
    // "<abbr", and "<body" is listed separately because "<b" fails on its "o".
    if (same && (end == ' ' || end == '>')) return true;
  }
  return false;
}

bool looks_like_xml(Bytes b) {
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
  // Unlike looks_like_html, a form feed before "<?xml" stops the skip, so such text does not count
  // as XML.
  return at(b, i, "<?xml");
}

// With no dot the whole path is taken as the extension, and any extension not in the table gives
// text/html: "LICENSE" is text/html, and so is "a.b/c", whose extension becomes "b/c".
std::string_view by_extension(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row table[] = {
      {"css", "text/css"},        {"less", "text/css"},
      {"sass", "text/css"},       {"styl", "text/css"},
      {"csv", "text/csv"},        {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},  {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},       {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"}, {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const Row& r : table)
    if (r.ext == ext) return r.type;
  return "text/html";
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

using namespace std::string_view_literals;
using Sniffed = std::optional<std::string_view>;

Sniffed sniff_picture(Bytes b) {
  if (at(b, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (at(b, 0, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (at(b, 0, "GIF87a"sv) || at(b, 0, "GIF89a"sv)) return "image/gif";
  if (at(b, 0, "RIFF"sv) && at(b, 8, "WEBP"sv)) return "image/webp";
  if (at(b, 0, "II*\0"sv) || at(b, 0, "MM\0*"sv)) return "image/tiff";
  // A match also needs at least 14 bytes, the size of the bitmap file header.
  if (at(b, 0, "BM"sv) && b.size() >= 14) return "image/bmp";
  if (at(b, 0, "\0\0\1\0"sv)) return "image/vnd.microsoft.icon";
  if (at(b, 0, "\xFF\x0A"sv) || at(b, 0, "\0\0\0\x0CJXL \x0D\x0A\x87\x0A"sv)) return "image/jxl";
  if (at(b, 0, "8BPS"sv)) return "image/vnd.adobe.photoshop";
  return std::nullopt;
}

Sniffed sniff_audio_video(Bytes b) {
  if (auto t = sniff_ftyp(b)) return t;
  if (at(b, 0, "RIFF"sv) && at(b, 8, "WAVE"sv)) return "audio/x-wav";
  if (at(b, 0, "RIFF"sv) && at(b, 8, "AVI "sv)) return "video/x-msvideo";
  // Matroska and WebM share this header; "webm" among the first 64 bytes picks WebM.
  if (at(b, 0, "\x1A\x45\xDF\xA3"sv)) {
    std::string_view head(reinterpret_cast<const char*>(b.data()), std::min<size_t>(b.size(), 64));
    return head.find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
  }
  if (at(b, 0, "OggS"sv)) return "audio/ogg";
  if (at(b, 0, "fLaC"sv)) return "audio/x-flac";
  if (at(b, 0, "MThd"sv)) return "audio/midi";
  if (at(b, 0, "ID3"sv) || at(b, 0, "\xFF\xFB"sv) || at(b, 0, "\xFF\xF3"sv) || at(b, 0, "\xFF\xF2"sv))
    return "audio/mpeg";
  if (at(b, 0, "\xFF\xF1"sv) || at(b, 0, "\xFF\xF9"sv)) return "audio/aac";
  if (at(b, 0, "FLV\1"sv)) return "video/x-flv";
  return std::nullopt;
}

Sniffed sniff_archive_or_document(Bytes b) {
  if (at(b, 0, "PK\3\4"sv) || at(b, 0, "PK\5\6"sv) || at(b, 0, "PK\7\x08"sv)) return "application/zip";
  if (at(b, 0, "\x1F\x8B"sv)) return "application/gzip";
  if (at(b, 0, "BZh"sv)) return "application/x-bzip2";
  if (at(b, 0, "\xFD" "7zXZ\0"sv)) return "application/x-xz";
  if (at(b, 0, "7z\xBC\xAF\x27\x1C"sv)) return "application/x-7z-compressed";
  if (at(b, 0, "Rar!\x1A\x07"sv)) return "application/vnd.rar";
  // The tar mark sits at offset 257, so input shorter than 262 bytes never matches it.
  if (at(b, 257, "ustar"sv)) return "application/x-tar";
  if (at(b, 0, "\x28\xB5\x2F\xFD"sv)) return "application/zstd";
  if (at(b, 0, "%PDF-"sv)) return "application/pdf";
  if (at(b, 0, "{\\rtf"sv)) return "application/rtf";
  if (at(b, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return "application/x-ole-storage";
  return std::nullopt;
}

Sniffed sniff_font(Bytes b) {
  if (at(b, 0, "wOFF"sv)) return "font/woff";
  if (at(b, 0, "wOF2"sv)) return "font/woff2";
  if (at(b, 0, "\0\1\0\0\0"sv)) return "font/ttf";
  if (at(b, 0, "OTTO"sv)) return "font/otf";
  return std::nullopt;
}

// WebAssembly and executables.
Sniffed sniff_program(Bytes b) {
  if (at(b, 0, "\0asm"sv)) return "application/wasm";
  if (at(b, 0, "\x7F" "ELF"sv)) return "application/x-executable";
  if (at(b, 0, "MZ"sv)) return "application/vnd.microsoft.portable-executable";
  if (at(b, 0, "\xFE\xED\xFA\xCE"sv) || at(b, 0, "\xCE\xFA\xED\xFE"sv) || at(b, 0, "\xFE\xED\xFA\xCF"sv) ||
      at(b, 0, "\xCF\xFA\xED\xFE"sv) || at(b, 0, "\xCA\xFE\xBA\xBE"sv))
    return "application/x-mach-binary";
  if (at(b, 0, "dex\n"sv)) return "application/vnd.android.dex";
  return std::nullopt;
}

Sniffed sniff_text(Bytes b) {
  if (at(b, 0, "#!"sv)) return "text/x-shellscript";
  if (looks_like_xml(b)) return "text/xml";
  if (looks_like_html(b)) return "text/html";
  return std::nullopt;
}

}  // namespace

// Each kind returns its first match, so sniff yields at most one type; the text kinds come last
// and only claim bytes no binary signature matched.
std::optional<std::string_view> sniff(Bytes b) {
  // In this order: a signature of an earlier kind wins.
  for (auto kind : {sniff_picture, sniff_audio_video, sniff_archive_or_document, sniff_font, sniff_program, sniff_text})
    if (auto t = kind(b)) return t;
  return std::nullopt;
}

std::string_view content_type(std::string_view path, Bytes bytes) {
  // SVG often begins with "<?xml" and would otherwise sniff as text/xml.
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (auto t = sniff(bytes); t && *t != "text/plain") return *t;
  // Reached when no signature matches; the extension is read from the request path, not from the
  // asset key that was found.
  return by_extension(path);
}

// Query and fragment are cut, the origin prefix is stripped, one trailing slash goes, then the
// rest is percent-decoded and made valid UTF-8. With origin O, the URI O + "/a%20b/?q" becomes
// "/a%20b/", then "/a%20b", "/a b" and finally "a b". A URI that does not start with the origin
// leaves raw empty and so gives index.html.
std::string request_path(std::string_view uri, std::string_view app_origin) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string_view raw;
  if (uri.substr(0, app_origin.size()) == app_origin) raw = uri.substr(app_origin.size());
  if (ends_with(raw, "/")) raw.remove_suffix(1);
  std::string path = text::utf8_lossy(text::percent_decode(raw));
  if (path.empty()) return "index.html";
  if (path[0] == '/') path.erase(0, 1);
  return path;
}

std::string key_of(std::string_view path) {
  return !path.empty() && path[0] == '/' ? std::string(path) : "/" + std::string(path);
}

// For "docs" the keys are "/docs", "/docs.html", "/docs/index.html" and "/index.html"; the last
// lets any unknown path fall back to the page's index.
std::array<std::string, 4> candidate_keys(std::string_view path) {
  std::string p(path);
  return {key_of(p), key_of(p + ".html"), key_of(p + "/index.html"), "/index.html"};
}

std::optional<std::string> decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  // The buffer starts at the compressed size or kStep, whichever is larger.
  std::string out(std::max<size_t>(compressed.size(), kStep), '\0');
  size_t used = 0;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t in_left = compressed.size();
  for (;;) {
    // Doubling whenever less than kStep is free keeps room for the kStep bytes offered as
    // avail_out below.
    if (out.size() - used < kStep) out.resize(out.size() * 2);
    size_t avail_in = std::min(in_left, kStep);
    size_t avail_out = kStep;
    const uint8_t* next_in = in;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder advances next_in and next_out; the amounts it used are read back from how far
    // they moved.
    size_t consumed = size_t(next_in - in);
    in += consumed;
    in_left -= consumed;
    // Bytes written this round are kStep minus what the decoder left of avail_out.
    used += kStep - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (in_left != 0) return std::nullopt;  // stray bytes after the stream
      out.resize(used);
      return out;
    }
    // Any other result, such as needing more output, loops with a buffer that has room again.
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && in_left == 0) return std::nullopt;  // truncated
  }
}

std::optional<std::string> lookup(const AppContext& ctx, std::string_view key) {
  // With no lookup installed, every key counts as absent.
  if (!ctx.find_asset) return std::nullopt;
  const Asset* a = ctx.find_asset(key);
  if (!a) return std::nullopt;
  // A file that fails to decompress counts as absent, so serve goes on to the next candidate key.
  return decompress(a->compressed);
}

shell::SchemeResponse serve(const AppContext& ctx, std::string_view request_uri) {
  const std::string origin = ctx.shell.app_origin();
  const std::string path = request_path(request_uri, origin);
  shell::SchemeResponse answer;
  for (const std::string& key : candidate_keys(path)) {
    std::optional<std::string> bytes = lookup(ctx, key);
    if (!bytes) continue;
    // Only .html files are made valid UTF-8; every other file is sent byte for byte.
    answer.body = ends_with(key, ".html") ? text::utf8_lossy(*bytes) : std::move(*bytes);
    answer.content_type = std::string(content_type(path, as_bytes(answer.body)));
    answer.headers = {{"Content-Type", answer.content_type}, {"Access-Control-Allow-Origin", origin}};
    return answer;
  }
  // Reached only when no candidate, "/index.html" included, was found and decompressed.
  answer.status = 500;
  answer.content_type = "text/plain";
  answer.headers = {{"Content-Type", answer.content_type}, {"Access-Control-Allow-Origin", origin}};
  answer.body = "asset not found: " + path;
  return answer;
}

}  // namespace tolven_studio_lib::assets
