#include "account/record.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <vector>

#include "text/codec.h"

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

// A text member, nullopt when absent or null; an error when it holds anything but a text.
shell::Result<std::optional<std::string>> text_member(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return shell::Err{std::string("`") + name + "` is not a text"};
  return std::optional<std::string>(it->get<std::string>());
}

// A text member that must be there.
std::optional<std::string> required_text(const json& obj, const char* name) {
  auto member = text_member(obj, name);
  return member ? member.value() : std::nullopt;
}


std::optional<User> user_from(const json& obj) {
  auto email = required_text(obj, "email");
  if (!email || !text::free_of_controls(*email)) return std::nullopt;
  return User{*email};
}

}  // namespace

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

std::optional<Session> read_session(std::string_view text) {
  auto obj = parse_record(text);
  if (!obj) return std::nullopt;
  auto token = required_text(*obj, "token");
  auto email = required_text(*obj, "email");
  if (!token || !email || !bearer_token(*token) || !text::free_of_controls(*email)) return std::nullopt;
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
  auto token = text_member(*obj, "token"), error = text_member(*obj, "error"), message = text_member(*obj, "message");
  if (!token || !error || !message) return std::nullopt;
  Exchanged out;
  out.token = token.value();
  out.error = error.value();
  out.message = message.value();
  if (auto it = obj->find("user"); it != obj->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    out.user = user_from(*it);
    if (!out.user) return std::nullopt;
  }
  if (out.token && !bearer_token(*out.token)) return std::nullopt;
  return out;
}

std::string write_session(const Session& session) {
  nlohmann::ordered_json j;
  j["token"] = session.token;
  j["email"] = session.email;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tolven_studio_lib::account
