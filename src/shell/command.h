#pragma once
// A page-to-native command call as the shell hands it to the dispatcher.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "result.h"
#include "shell/sealed.h"

namespace shell {

using Bytes = std::vector<uint8_t>;

// Bytes a call brought, read-only. They may be a mapping of the caller's sealed memory file
// rather than memory of ours; every copy of a Body keeps them alive.
class Body {
 public:
  Body() = default;
  Body(Bytes bytes)  // NOLINT(google-explicit-constructor): bytes of our own are a body too
      : owner_(std::make_shared<const Bytes>(std::move(bytes))) {
    const auto& held = *static_cast<const Bytes*>(owner_.get());
    data_ = held.data();
    size_ = held.size();
  }
  Body(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  friend bool operator==(const Body& a, const Body& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// no payload / named arguments / raw bytes
using Payload = std::variant<std::monostate, nlohmann::json, Body>;

// A successful answer: a JSON value or raw bytes, in memory or already in a sealed memory file
// (handed to the page as it is).
using Answer = std::variant<nlohmann::json, Bytes, sealed::File>;

struct Request {
  std::string name;
  Payload payload;
  std::map<std::string, std::string> headers;  // names in lower case, values verbatim
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

// Takes exactly one answer; later ones are ignored. Safe to call from any thread;
// the answer is delivered to the page on the main thread.
class Reply {
 public:
  using Sink = std::function<void(Result<Answer>)>;
  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply();  // an unanswered reply fails its call rather than hanging the page

  void answer(Result<Answer> r);
  void value(nlohmann::json v) { answer(Answer{std::move(v)}); }
  void bytes(Bytes b) { answer(Answer{std::move(b)}); }
  void error(std::string text) { answer(Err{std::move(text)}); }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

struct Call {
  Request request;
  Reply reply;
};

}  // namespace shell
