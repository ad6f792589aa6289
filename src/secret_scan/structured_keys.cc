#include "secret_scan/structured_keys.h"

#include <algorithm>
#include <array>
#include <deque>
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

// The end of the JSON string whose opening quote is at `at`, or npos when
// it does not close on its line (a quote of prose, not JSON's; JSON has no
// line break inside a string, escaped or not).
size_t string_end(std::string_view text, size_t at) {
  for (size_t p = at + 1; p < text.size(); ++p) {
    if (text[p] == '\n') return std::string_view::npos;
    if (text[p] == '"') return p;
    if (text[p] == '\\' && p + 1 < text.size() && text[p + 1] != '\n') ++p;
  }
  return std::string_view::npos;
}

size_t skip_json_blanks(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// An object or array open where the reading stands.
struct Nesting {
  size_t at = 0;  // its opening brace or bracket
  bool object = false;
  bool kty = false;             // a "kty" member within 4 KiB of its brace
  bool private_member = false;  // a private member with a value within 64 KiB of it
};

struct ObjectsRead {
  bool private_jwk = false;
  size_t end = 0;  // where the reading stopped
};

// The objects from the brace at `open` to where it closes, those nested in
// it with them, each judged by its own members: whether one of them is a
// JWK with a private member. Only the 64 innermost of those open at once
// are judged, so a text of braces that never close takes no more memory
// than that.
ObjectsRead read_objects(std::string_view text, size_t open) {
  constexpr size_t kKtyLimit = 4096;
  constexpr size_t kDeepest = 64;
  constexpr std::array<std::string_view, 3> kPrivateMembers = {"d", "p", "q"};
  std::deque<Nesting> nesting = {{open, true}};
  size_t outer_levels = 0;  // open around the ones judged
  size_t p = open + 1;
  for (; p < text.size() && !(nesting.empty() && outer_levels == 0); ++p) {
    const char c = text[p];
    if (c == '{' || c == '[') {
      nesting.push_back({p, c == '{'});
      if (nesting.size() > kDeepest) {
        nesting.pop_front();
        ++outer_levels;
      }
      continue;
    }
    if (c == '}' || c == ']') {
      if (!nesting.empty()) {
        nesting.pop_back();
      } else {
        --outer_levels;
      }
      continue;
    }
    if (c != '"') continue;
    const size_t close = string_end(text, p);
    if (close == std::string_view::npos) {
      // A quote of prose: no string of JSON starts on the rest of its line.
      p = std::min(text.find('\n', p), text.size() - 1);
      continue;
    }
    const std::string_view name = text.substr(p + 1, close - p - 1);
    p = close;
    if (nesting.empty() || !nesting.back().object) continue;
    Nesting& in = nesting.back();
    const size_t colon = skip_json_blanks(text, close + 1);
    if (colon >= text.size() || text[colon] != ':') continue;
    if (name == "kty") {
      in.kty = in.kty || close - in.at <= kKtyLimit;
    } else if (std::find(kPrivateMembers.begin(), kPrivateMembers.end(), name) != kPrivateMembers.end()) {
      const size_t quote = skip_json_blanks(text, colon + 1);
      if (quote >= text.size() || text[quote] != '"') continue;
      const size_t value_end = string_end(text, quote);
      if (value_end == std::string_view::npos) continue;
      in.private_member =
          in.private_member || (value_end - in.at <= kObjectLimit &&
                                is_encoded_value(text.substr(quote + 1, value_end - quote - 1), is_base64url));
      p = value_end;
    }
    if (in.kty && in.private_member) return {true, p + 1};
  }
  return {false, p};
}

// From the brace before each "kty" (within 4 KiB of it) the objects are
// read to where that brace's object closes; a "kty" within what was read
// was judged with it. So the text is read once, however many objects open
// in it and however few close.
bool holds_private_jwk(std::string_view text) {
  constexpr std::string_view kKty = "\"kty\"";
  size_t read_to = 0;
  size_t searched_to = 0;
  size_t open = std::string_view::npos;
  for (size_t at = text.find(kKty); at != std::string_view::npos; at = text.find(kKty, std::max(at + 1, read_to))) {
    const size_t from = std::max(searched_to, read_to);
    if (const size_t brace = text.substr(from, at - from).rfind('{'); brace != std::string_view::npos)
      open = from + brace;
    searched_to = at;
    if (open == std::string_view::npos || open < read_to || at - open > 4096) continue;
    const ObjectsRead read = read_objects(text, open);
    if (read.private_jwk) return true;
    read_to = read.end;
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
