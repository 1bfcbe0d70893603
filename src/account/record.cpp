#include "account/record.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <vector>

namespace tolven_studio_lib::account {
namespace {

using nlohmann::json;

// Follows the parser's events and notes a member name given twice in the record itself or in
// the object held by its member `nested`. nlohmann keeps the last of two equal keys silently,
// so duplicates are caught while parsing.
class DuplicateWatch {
 public:
  explicit DuplicateWatch(std::string_view nested) : nested_(nested) {}
  bool duplicate() const { return duplicate_; }

  bool operator()(int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        open(ev == json::parse_event_t::object_start);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key:
        key(parsed.get_ref<const std::string&>());
        break;
      default:
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool object;
    std::string parent_key;  // the member this object is the value of
    std::set<std::string> keys;
    std::string last_key;
  };

  void open(bool object) {
    std::string parent = !frames_.empty() && frames_.back().object ? frames_.back().last_key : std::string();
    frames_.push_back({object, std::move(parent), {}, {}});
  }

  void key(const std::string& key) {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    bool record_level = frames_.size() == 1 || (frames_.size() == 2 && frames_[0].object && !nested_.empty() &&
                                                 f.parent_key == nested_);
    if (!f.keys.insert(key).second && record_level) duplicate_ = true;
    f.last_key = key;
  }

  std::string_view nested_;
  std::vector<Frame> frames_;
  bool duplicate_ = false;
};

// Parses a whole text as one JSON object, refusing duplicate members in the record itself and
// in the object held by its member `nested` (the records inside a record).
std::optional<json> parse_record(std::string_view text, std::string_view nested = {}) {
  // nlohmann skips a byte-order mark; JSON text does not start with one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  DuplicateWatch watch(nested);
  json value = json::parse(text.begin(), text.end(), std::ref(watch), /*allow_exceptions=*/false);
  if (value.is_discarded() || watch.duplicate() || !value.is_object()) return std::nullopt;
  return value;
}

enum class Need { Required, Optional };

// A text member: nullopt-of-nullopt for unreadable is awkward, so `ok` carries readability.
std::optional<std::string> text_member(const json& obj, const char* name, Need need, bool& ok) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    if (need == Need::Required) ok = false;
    return std::nullopt;
  }
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// RFC 6750's b64token: the token goes out in the Authorization header as it is, so a line
// break or any other byte outside the set would write headers of its own.
bool bearer_token(std::string_view token) {
  size_t end = token.find_last_not_of('=');
  if (end == std::string_view::npos) return false;
  for (unsigned char c : token.substr(0, end + 1)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~' || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// No C0 control, DEL or C1 control (U+0080 to U+009F, as UTF-8).
bool free_of_controls(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

std::optional<User> user_from(const json& obj) {
  bool ok = true;
  auto email = text_member(obj, "email", Need::Required, ok);
  if (!ok || !free_of_controls(*email)) return std::nullopt;
  return User{*email};
}

}  // namespace

std::optional<Session> read_session(std::string_view text) {
  auto obj = parse_record(text);
  if (!obj) return std::nullopt;
  bool ok = true;
  auto token = text_member(*obj, "token", Need::Required, ok);
  auto email = text_member(*obj, "email", Need::Required, ok);
  if (!ok || !bearer_token(*token) || !free_of_controls(*email)) return std::nullopt;
  return Session{*token, *email};
}

std::optional<User> read_user(std::string_view text) {
  auto obj = parse_record(text);
  if (!obj) return std::nullopt;
  return user_from(*obj);
}

std::optional<Exchanged> read_exchanged(std::string_view text) {
  auto obj = parse_record(text, "user");
  if (!obj) return std::nullopt;
  bool ok = true;
  Exchanged out;
  out.token = text_member(*obj, "token", Need::Optional, ok);
  out.error = text_member(*obj, "error", Need::Optional, ok);
  out.message = text_member(*obj, "message", Need::Optional, ok);
  if (auto it = obj->find("user"); it != obj->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    out.user = user_from(*it);
    if (!out.user) return std::nullopt;
  }
  if (!ok || (out.token && !bearer_token(*out.token))) return std::nullopt;
  return out;
}

std::string write_session(const Session& session) {
  nlohmann::ordered_json j;
  j["token"] = session.token;
  j["email"] = session.email;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tolven_studio_lib::account
