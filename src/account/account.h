#pragma once
// The maker account: the state held for the run, the stored session and the service client.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/context.h"
#include "shell/app.h"
#include "shell/http.h"
#include "shell/result.h"

namespace url {
class Url;
}

namespace tolven_studio_lib::account {

using Clock = std::chrono::steady_clock;

struct Session {
  std::string token;
  std::string email;
  bool operator==(const Session&) const = default;
};

struct User {
  std::string email;
};

// A browser sign-in that was started; lives only in memory.
struct Pending {
  std::string state;
  std::string verifier;
  Clock::time_point started;
};

struct LastLink {
  std::string text;  // the link serialised
  Clock::time_point at;
};

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// One field behind its own mutex. A holder that throws leaves the lock poisoned: later
// holders are refused rather than shown a half-changed value.
template <class T>
class Guarded {
 public:
  // Runs fn (which returns a value) on the field under the lock; nullopt when poisoned.
  template <class F>
  auto with(F&& fn) -> std::optional<decltype(fn(std::declval<T&>()))> {
    std::lock_guard lk(m_);
    if (poisoned_) return std::nullopt;
    try {
      return fn(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  std::optional<T> copy() {
    return with([](T& v) { return v; });
  }
  // false when poisoned
  bool replace(T next) {
    return with([&](T& v) {
             v = std::move(next);
             return true;
           })
        .has_value();
  }

 private:
  std::mutex m_;
  bool poisoned_ = false;
  T value_{};
};

class Account {
 public:
  Guarded<std::optional<Session>> session;
  Guarded<std::optional<Pending>> pending;
  Guarded<std::optional<LastLink>> last_link;
  std::atomic<bool> checked{false};  // the session check of this run was made or is unneeded
  // The time sign-ins and links are measured by; set once before use (tests fix it).
  std::function<Clock::time_point()> now = Clock::now;

 private:
  friend bool replace_session(shell::App&, Account&, std::optional<Session>, const std::string*, bool);
  // Serialises session changes so that the file and the slot always end up holding the same one.
  std::mutex change_;
};

// Where the session is stored; nullopt when there is no configuration directory.
std::optional<std::filesystem::path> session_file(shell::App& app);
// Writes (0600, never readable by others) or deletes the session file; failures are ignored.
void save(shell::App& app, const std::optional<Session>& session);
// Start-up: the stored session into the slot, when the file holds a readable one.
void restore(shell::App& app);
// File, then slot, then the `tolven-account` event in "main".
void set_session(shell::App& app, const std::optional<Session>& session);
// Like set_session, but when expect_token is given only while the slot still holds that token,
// so that an answer to an older request never undoes a newer sign-in or sign-out. With
// `event` false no event is raised. Answers whether the change was made.
bool replace_session(shell::App& app, Account& account, std::optional<Session> next,
                     const std::string* expect_token, bool event);

// The largest answer the account's own requests (exchange, session check, sign-out) read:
// their records are a few hundred bytes, and a larger answer is never held in memory.
inline constexpr uint64_t kMaxRecordAnswer = 1 << 20;

// The settings every request to the maker's site goes out with.
struct Client {
  std::string user_agent;
  std::chrono::milliseconds timeout{120000};
  std::string roots_pem;
  uint64_t max_answer = kMaxRecordAnswer;  // the proxy sets its own
  shell::http::Request request(std::string method, std::string url) const;
};
shell::Result<Client> client(const AppContext& ctx);

// The whole answer body as text, or nullopt when it broke off or passed the answer limit.
std::optional<std::string_view> whole_body(const shell::http::Outcome& outcome);

// Deep links from the shell; anything but a tolven link is ignored.
void handle(shell::App& app, const url::Url& link);
void handle(shell::App& app, const std::string& link);

}  // namespace tolven_studio_lib::account
