#include "secret_scan/tool_credentials.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/text.h"
#include "secret_scan/secret_assignments.h"

namespace tq::secret_scan {
namespace {

constexpr std::string_view kRegistryLogin = "registry login";
constexpr std::string_view kTerraformToken = "terraform token";
constexpr std::string_view kKaggleKey = "kaggle key";
constexpr std::string_view kAzureToken = "azure token";

// Deeper than any of the shapes above; what is nested further is read
// past, its brackets counted.
constexpr size_t kDeepest = 16;

// An object or array open where the reading stands.
struct Frame {
  bool object = false;
  bool expecting_key = true;  // objects: the next string is a member's name
  std::string_view key;       // objects: the member being read
  size_t members = 0;
  // What is decided when the object closes: Kaggle's two members, and an
  // Azure token entry's marks and tokens.
  bool username = false;
  std::optional<TextSpan> kaggle_key;
  bool adal_entry = false;
  std::vector<TextSpan> azure_tokens;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A number or a literal ("true", "null") and whatever JSON-like text a
// configuration puts there; no other byte stands outside a string in JSON.
bool is_bare_value_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
}

bool holds_secret(std::string_view value) { return !value.empty() && !is_stand_in_secret(value); }

// A registry's "auth": base64 of "user:secret", with a secret after the
// colon.
bool is_registry_auth(std::string_view value) {
  const std::optional<std::string> decoded = base::decode_base64(value);
  if (!decoded) return false;
  const size_t colon = decoded->find(':');
  return colon != std::string::npos && holds_secret(std::string_view(*decoded).substr(colon + 1));
}

class ShapeReader {
 public:
  explicit ShapeReader(std::string_view text) : text_(text) {}

  std::vector<DocumentCut> read() {
    size_t i = base::byte_order_mark_length(text_);
    while (i < text_.size() && is_blank(text_[i])) ++i;
    if (i >= text_.size() || (text_[i] != '{' && text_[i] != '[')) return {};
    while (i < text_.size()) {
      const char c = text_[i];
      if (is_blank(c)) {
        ++i;
      } else if (c == '{' || c == '[') {
        open(c == '{');
        ++i;
      } else if (c == '}' || c == ']') {
        if (!close()) break;  // the top-level value ended
        ++i;
      } else if (c == ':') {
        if (!stack_.empty()) stack_.back().expecting_key = false;
        ++i;
      } else if (c == ',') {
        if (!stack_.empty() && stack_.back().object) stack_.back().expecting_key = true;
        ++i;
      } else if (c == '"') {
        size_t end = i + 1;
        while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
        if (end >= text_.size()) return {};
        string_at({i + 1, end});
        i = end + 1;
      } else if (is_bare_value_char(c)) {
        while (i < text_.size() && is_bare_value_char(text_[i])) ++i;
        bare_value();
      } else {
        return {};  // not JSON
      }
    }
    std::sort(cuts_.begin(), cuts_.end(), [](const DocumentCut& a, const DocumentCut& b) { return a.span.begin < b.span.begin; });
    return std::move(cuts_);
  }

 private:
  std::string_view at(TextSpan span) const { return text_.substr(span.begin, span.end - span.begin); }

  void open(bool object) {
    if (stack_.size() >= kDeepest) {
      ++unread_levels_;
      return;
    }
    stack_.push_back(Frame{.object = object});
  }

  // False when the top-level value closed.
  bool close() {
    if (unread_levels_ != 0) {
      --unread_levels_;
      return true;
    }
    if (stack_.empty()) return false;
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.object && stack_.empty() && frame.members == 2 && frame.username && frame.kaggle_key &&
        holds_secret(at(*frame.kaggle_key)))
      cuts_.push_back({*frame.kaggle_key, kKaggleKey});
    if (frame.adal_entry) {
      for (const TextSpan& token : frame.azure_tokens) {
        if (holds_secret(at(token))) cuts_.push_back({token, kAzureToken});
      }
    }
    return !stack_.empty();
  }

  // The names of the members on the way down to the value being read:
  // whether they are `outer`, any name, then `inner`, from the top.
  bool under(std::string_view outer, std::initializer_list<std::string_view> inner) const {
    if (stack_.size() != 3 || !stack_[0].object || !stack_[1].object || !stack_[2].object) return false;
    return stack_[0].key == outer &&
           std::find(inner.begin(), inner.end(), stack_[2].key) != inner.end();
  }

  void string_at(TextSpan span) {
    if (unread_levels_ != 0 || stack_.empty()) return;
    Frame& frame = stack_.back();
    if (frame.object && frame.expecting_key) {
      frame.key = at(span);
      ++frame.members;
      if (stack_.size() == 2 && !stack_[0].object && (frame.key == "_clientId" || frame.key == "_authority"))
        frame.adal_entry = true;
      return;
    }
    const std::string_view value = at(span);
    if (under("auths", {"auth"})) {
      if (is_registry_auth(value)) cuts_.push_back({span, kRegistryLogin});
    } else if (under("auths", {"identitytoken", "registrytoken"})) {
      if (holds_secret(value)) cuts_.push_back({span, kRegistryLogin});
    } else if (under("credentials", {"token"})) {
      if (holds_secret(value)) cuts_.push_back({span, kTerraformToken});
    } else if (frame.object && stack_.size() == 1) {
      if (frame.key == "username") frame.username = true;
      if (frame.key == "key") frame.kaggle_key = span;
    } else if (frame.object && stack_.size() == 2 && !stack_[0].object &&
               (frame.key == "accessToken" || frame.key == "refreshToken")) {
      frame.azure_tokens.push_back(span);
    }
  }

  // A number or literal: Kaggle's members are both strings.
  void bare_value() {
    if (unread_levels_ != 0 || stack_.size() != 1 || !stack_[0].object) return;
    Frame& frame = stack_[0];
    if (frame.key == "username") frame.username = false;
    if (frame.key == "key") frame.kaggle_key.reset();
  }

  std::string_view text_;
  std::vector<Frame> stack_;
  size_t unread_levels_ = 0;
  std::vector<DocumentCut> cuts_;
};

}  // namespace

std::vector<DocumentCut> find_tool_credential_cuts(std::string_view text) { return ShapeReader(text).read(); }

}  // namespace tq::secret_scan
