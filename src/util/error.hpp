// Errors are values: a message plus a chain of causes, outermost first. Each
// layer adds a short context ("sign in", "download {}"); typed causes
// (ApiError, RpcError, CodedError, ...) ride along as payloads and are found
// by walking the chain, never by matching message text.
#pragma once

#include <any>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { links_.push_back({std::move(message), {}}); }

  // An error whose innermost link carries a typed payload, found later with find<T>().
  template <class Payload>
  static Error typed(std::string message, Payload payload) {
    Error e;
    e.links_.push_back({std::move(message), std::any(std::move(payload))});
    return e;
  }

  // Wraps this error: the new message becomes the outermost link.
  Error context(std::string message) && {
    links_.insert(links_.begin(), Link{std::move(message), {}});
    return std::move(*this);
  }
  Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  // The outermost message (what the error says without its causes).
  const std::string& message() const;
  // Every link's message, outermost first.
  std::vector<std::string> chain() const;
  // The causes below the outermost message.
  std::vector<std::string> causes() const;
  // The whole chain on one line, joined by ": ".
  std::string one_line() const;
  // The message, then a blank line, "Caused by:" and the numbered causes.
  std::string long_form() const;

  // The first payload of type T along the chain, outermost first.
  template <class T>
  const T* find() const {
    for (const auto& link : links_) {
      if (const T* p = std::any_cast<T>(&link.payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Link {
    std::string message;
    std::any payload;
  };
  std::vector<Link> links_;
};

}  // namespace korvane
