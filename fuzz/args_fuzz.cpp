// Command calls: the input is a content type, a NUL and the body. Decoding the payload and
// reading each named argument gives a value or one of the shell's texts, nothing else; a value
// is the text the page sent. The start of the input is also read as a command-scheme address.
#include <array>

#include "fuzz.h"
#include "app/args.h"
#include "shell/ipc.h"

using fuzz::check;
namespace ipc = shell::ipc;

namespace {

struct Arg {
  const char* command;
  const char* key;
  bool required;
};
constexpr std::array<Arg, 4> kArgs = {{{"open_external", "url", true},
                                       {"bench_report", "line", true},
                                       {"corvane_get", "url", true},
                                       {"account_sign_in", "mode", false}}};

bool json_type_name(std::string_view t) {
  for (std::string_view n : {"null", "object", "array", "string", "boolean", "number", "binary"})
    if (t == n) return true;
  return false;
}

void check_reason(const Arg& a, const std::string& error, const shell::Payload& payload) {
  std::string c = a.command, k = a.key;
  std::string prefix = "invalid args `" + k + "` for command `" + c + "`: ";
  check(error.starts_with(prefix), "the shell's opening");
  std::string reason = error.substr(prefix.size());
  if (std::holds_alternative<shell::Body>(payload)) {
    check(reason == "command " + c + " expected a value for key " + k + " but the IPC call used a bytes payload",
          "the bytes-payload reason");
    return;
  }
  if (reason == "command " + c + " missing required key " + k) {
    check(a.required, "only a required key is missing");
    return;
  }
  static const std::string open = "invalid type: ", close = ", expected a string";
  check(reason.starts_with(open) && reason.ends_with(close) &&
            json_type_name(reason.substr(open.size(), reason.size() - open.size() - close.size())),
        "the JSON reader's type text");
}

void check_value(const Arg& a, const std::optional<std::string>& value, const shell::Payload& payload) {
  const auto* json = std::get_if<nlohmann::json>(&payload);
  const nlohmann::json* at = nullptr;
  if (json && json->is_object())
    if (auto it = json->find(a.key); it != json->end()) at = &*it;
  if (value) {
    check(at && at->is_string() && at->get<std::string>() == *value, "the value is the text sent");
  } else {
    check(!a.required && (!at || at->is_null()), "no value only for a missing or null optional key");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto p = fuzz::parts(fuzz::text(data, size), 2);
  std::string_view type = p.size() == 2 ? p[0] : std::string_view("application/json");
  std::string_view body = p.back();
  ipc::command_name(p[0]);

  // The command's name shows only in the decoder's text, so one decoding serves every argument.
  const Arg& first = kArgs[data[0] % kArgs.size()];
  auto payload = ipc::decode_payload(first.command, type, shell::Bytes(body.begin(), body.end()));
  if (!payload) {
    check(payload.error() ==
              "invalid args for command `" + std::string(first.command) + "`: the JSON payload could not be read",
          "the decoder's one text");
    return 0;
  }
  for (const Arg& a : kArgs) {
    shell::Request req{a.command, payload.value(), {}};
    auto arg = tolven_studio_lib::text_arg(req, a.key, a.required);
    if (arg)
      check_value(a, arg.value(), req.payload);
    else
      check_reason(a, arg.error(), req.payload);
  }
  return 0;
}
