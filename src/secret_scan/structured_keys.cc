#include "secret_scan/structured_keys.h"

#include <algorithm>
#include <array>
#include <string>

namespace tq::secret_scan {
namespace {

constexpr size_t kObjectLimit = 64 * 1024;
// A private member's value is a big number in base64url; the smallest
// (an EC key's "d" on P-256) takes 43 characters.
constexpr size_t kShortestValue = 16;

bool is_base64url(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_base64(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// A value that encodes a number, not a stand-in for one: long enough, of
// the encoding's letters only, and not one letter over and over ("XXXX").
template <typename IsLetter>
bool is_encoded_value(std::string_view value, IsLetter is_letter) {
  return value.size() >= kShortestValue && std::all_of(value.begin(), value.end(), is_letter) &&
         value.find_first_not_of(value.front()) != std::string_view::npos;
}

// The end of the JSON string whose opening quote is at `at`, or npos.
size_t string_end(std::string_view text, size_t at) {
  for (size_t p = at + 1; p < text.size(); ++p) {
    if (text[p] == '\\') {
      ++p;
    } else if (text[p] == '"') {
      return p;
    }
  }
  return std::string_view::npos;
}

size_t skip_json_blanks(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// Whether the JSON object opening at `open` has a private member of a JWK
// among its own members.
bool object_has_private_member(std::string_view text, size_t open) {
  constexpr std::array<std::string_view, 3> kPrivateMembers = {"d", "p", "q"};
  const std::string_view object = text.substr(open, kObjectLimit);
  int depth = 0;
  for (size_t p = 0; p < object.size(); ++p) {
    const char c = object[p];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return false;
    } else if (c == '"') {
      const size_t close = string_end(object, p);
      if (close == std::string_view::npos) return false;
      const std::string_view name = object.substr(p + 1, close - p - 1);
      p = close;
      if (depth != 1) continue;
      const size_t colon = skip_json_blanks(object, close + 1);
      if (colon >= object.size() || object[colon] != ':') continue;
      if (std::find(kPrivateMembers.begin(), kPrivateMembers.end(), name) == kPrivateMembers.end()) continue;
      const size_t quote = skip_json_blanks(object, colon + 1);
      if (quote >= object.size() || object[quote] != '"') continue;
      const size_t value_end = string_end(object, quote);
      if (value_end == std::string_view::npos) return false;
      if (is_encoded_value(object.substr(quote + 1, value_end - quote - 1), is_base64url)) return true;
      p = value_end;
    }
  }
  return false;
}

// Each object is read once, however many "kty" it holds, and each stretch
// of text searched for its opening brace once.
bool holds_private_jwk(std::string_view text) {
  constexpr std::string_view kKty = "\"kty\"";
  size_t searched_to = 0;
  size_t open = std::string_view::npos;
  size_t judged = std::string_view::npos;
  for (size_t at = text.find(kKty); at != std::string_view::npos; at = text.find(kKty, at + 1)) {
    if (const size_t brace = text.substr(searched_to, at - searched_to).rfind('{'); brace != std::string_view::npos)
      open = searched_to + brace;
    searched_to = at;
    if (open == std::string_view::npos || open == judged || at - open > 4096) continue;
    judged = open;
    if (object_has_private_member(text, open)) return true;
  }
  return false;
}

bool holds_private_rsa_key_value(std::string_view text) {
  constexpr std::string_view kOpen = "<RSAKeyValue>";
  for (size_t at = text.find(kOpen); at != std::string_view::npos;) {
    const size_t next = text.find(kOpen, at + kOpen.size());
    std::string_view element = text.substr(at, std::min(next, at + kObjectLimit) - at);
    element = element.substr(0, element.find("</RSAKeyValue>"));
    for (std::string_view tag : {"<D>", "<P>"}) {
      const size_t start = element.find(tag);
      if (start == std::string_view::npos) continue;
      const std::string_view rest = element.substr(start + tag.size());
      std::string value;
      for (char c : rest.substr(0, rest.find('<'))) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') value.push_back(c);
      }
      if (is_encoded_value(value, is_base64)) return true;
    }
    at = next;
  }
  return false;
}

}  // namespace

bool holds_structured_private_key(std::string_view text) {
  return holds_private_jwk(text) || holds_private_rsa_key_value(text);
}

}  // namespace tq::secret_scan
