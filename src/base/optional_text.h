// OptionalText: an optional string held behind one pointer, for records of
// which there are a million in memory and whose strings are mostly absent:
// it costs 8 bytes where std::optional<std::string> costs 40. It reads and
// compares like std::optional<std::string>, so fields can change type
// without their readers changing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tq::base {

// Holds the string in a unique_ptr, where null means absent; a present but empty string still has
// its own allocation and stays distinct from absent. Copies are deep, so two objects never share
// text, while a move passes the pointer on and leaves the source absent.
class OptionalText {
 public:
  OptionalText() = default;
  OptionalText(std::nullopt_t) {}
  OptionalText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
  // The pointer must not be null; absence is written as nullopt.
  OptionalText(const char* text) : OptionalText(std::string(text)) {}
  OptionalText(std::optional<std::string> text) {
    if (text) text_ = std::make_unique<std::string>(std::move(*text));
  }
  OptionalText(const OptionalText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  OptionalText(OptionalText&&) noexcept = default;
  OptionalText& operator=(const OptionalText& other) {
    // The new copy is made before the old string is released, so a failed allocation leaves the
    // old text in place. Self-assignment is skipped, which keeps references to the text valid.
    if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
    return *this;
  }
  OptionalText& operator=(OptionalText&&) noexcept = default;

  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // The dereferencing operators do not check for absence, so test has_value first; value() is the
  // accessor that throws.
  const std::string& operator*() const { return *text_; }
  std::string& operator*() { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  std::string* operator->() { return text_.get(); }
  const std::string& value() const {
    if (!text_) throw std::bad_optional_access();
    return *text_;
  }
  std::string value_or(std::string fallback) const { return text_ ? *text_ : std::move(fallback); }
  void reset() { text_.reset(); }
  // Replaces the string object itself, so references taken from an earlier dereference dangle
  // afterwards.
  std::string& emplace(std::string text) {
    text_ = std::make_unique<std::string>(std::move(text));
    return *text_;
  }
  std::optional<std::string> to_optional() const {
    return text_ ? std::optional<std::string>(*text_) : std::nullopt;
  }
  // Implicit, and copies the string each time it is used.
  operator std::optional<std::string>() const { return to_optional(); }

  friend bool operator==(const OptionalText& a, const OptionalText& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  // Absent text equals no string, not even an empty one. The separate overloads for string and
  // const char* give those arguments an exact match, where several implicit conversions would
  // otherwise compete.
  friend bool operator==(const OptionalText& a, std::string_view b) { return a.has_value() && *a == b; }
  friend bool operator==(const OptionalText& a, const std::string& b) { return a.has_value() && *a == b; }
  friend bool operator==(const OptionalText& a, const char* b) { return a.has_value() && *a == b; }
  friend bool operator==(const OptionalText& a, std::nullopt_t) { return !a.has_value(); }

 private:
  std::unique_ptr<std::string> text_;
};

}  // namespace tq::base
