#pragma once
// The messages between the web process extension and the UI process that carry one command
// call and its answer. Bodies travel as sealed memory files attached to the message.
#include <cstdint>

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

// The extension's start-up data: the page-side carriage script, and whether test faults may
// be injected (only in a run driven by automation).
inline constexpr char kInitType[] = "(sb)";

// Names the folder of the extension relative to the executable's folder.
inline constexpr char kExtensionDir[] = "tolven-studio-extensions";

}  // namespace shell::carriage
