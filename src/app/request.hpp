// One call from the page: name, arguments and a reply that is answered exactly once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/error.hpp"
#include "json/value.hpp"

namespace corvane {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

class Request {
 public:
  using Reply = std::function<void(bool ok, Json value)>;

  Request(std::string name, Json args, Reply reply)
      : name_(std::move(name)), args_(std::move(args)), reply_(std::move(reply)) {}
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  // An unanswered request is rejected, so the page never waits on a promise forever.
  ~Request() {
    if (reply_) reject(std::string("command ") + name_ + " ended without an answer");
  }

  const std::string& name() const { return name_; }
  const Json& args() const { return args_; }
  bool answered() const { return !reply_; }

  void resolve(Json value = nullptr) { answer(true, std::move(value)); }
  void reject(Json value) { answer(false, std::move(value)); }
  void reject(const std::string& text) { answer(false, Json(text)); }
  void reject(const char* text) { answer(false, Json(text)); }
  void reject(const Error& err) { answer(false, Json(err.message())); }
  void reject(const CmdError& err) { answer(false, err.to_json()); }

  // Reads argument `key` as T. On failure the request is rejected with the argument reader's
  // text and nothing is returned; a missing key reads as empty for optional T.
  template <class T>
  std::optional<T> arg(std::string_view key) {
    const Json* v = nullptr;
    if (args_.is_object()) {
      auto it = args_.find(key);
      if (it != args_.end()) v = &*it;
    }
    if (!v) {
      if constexpr (is_optional<T>::value) return T{};
      reject_arg(key, "command " + name_ + " missing required key " + std::string(key));
      return std::nullopt;
    }
    auto r = json::from_value<T>(*v);
    if (!r) {
      reject_arg(key, r.error());
      return std::nullopt;
    }
    return std::move(*r);
  }

 private:
  void reject_arg(std::string_view key, const std::string& reason) {
    reject("invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + reason);
  }
  void answer(bool ok, Json value) {
    if (!reply_) return;
    auto reply = std::move(reply_);
    reply_ = nullptr;
    reply(ok, std::move(value));
  }

  std::string name_;
  Json args_;
  Reply reply_;
};

}  // namespace corvane
