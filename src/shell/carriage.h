#pragma once
// The messages between the web process extension and the UI process that carry one command
// call and its answer. Bodies travel as sealed memory files attached to the message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace shell::carriage {

// Web process → UI: name, the calling frame's address as WebKit knows it, the headers as a JSON
// list of [name, value], the body's size, and whether the body is attached (fd 0).
inline constexpr char kCall[] = "tolven.call";
inline constexpr char kCallType[] = "(ssstb)";

// UI → web process, the reply: the answer's form, its text (JSON, plain text or the error) and,
// for bytes, their size; bytes of a non-zero size are attached (fd 0).
enum class Form : uint32_t { Json = 0, Text = 1, Bytes = 2, Error = 3 };
inline constexpr char kAnswer[] = "tolven.answer";
inline constexpr char kAnswerType[] = "(ust)";

// The extension's start-up data: the page-side carriage script, whether test faults may be
// injected (only in a run driven by automation), and the largest body a call may carry.
inline constexpr char kInitType[] = "(sbt)";

// Bounds of a call, held before anything is copied: on both sides, and in the page-side script.
inline constexpr size_t kNameLimit = 128;          // bytes of UTF-8
inline constexpr size_t kQuotedName = 32;          // bytes of a longer name that a refusal quotes
inline constexpr size_t kHeadersLimit = 64 * 1024;  // bytes of the headers' JSON list

// A name as a refusal quotes it: whole up to kNameLimit bytes, else its start, cut before a
// character, and "…".
inline std::string quoted_name(std::string_view name) {
  if (name.size() <= kNameLimit) return std::string(name);
  size_t cut = kQuotedName;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "\u2026";
}

inline std::string too_large_text(uint64_t limit) {
  return "The request is too large: more than " + std::to_string(limit) + " bytes";
}

inline std::string headers_too_large_text() {
  return "The request's headers are too large: more than " + std::to_string(kHeadersLimit) + " bytes";
}

// Names the folder of the extension relative to the executable's folder.
inline constexpr char kExtensionDir[] = "tolven-studio-extensions";

}  // namespace shell::carriage
