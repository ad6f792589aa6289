#include "account/user_key_names.h"

#include <array>

#include "base/text.h"

namespace tq::account {
namespace {

constexpr size_t kMaxValueBytes = 960;

// Names that shells, interpreters, the dynamic loader and the C library
// read for their own behaviour: a "key" of that name would change what the
// program it is given does.
constexpr std::array<std::string_view, 20> kProgramSettings = {
    "IFS",           "ENV",          "PATH",           "HOME",          "USER",
    "SHELL",         "RUBYOPT",      "BASH_ENV",       "PERL5OPT",      "PERL5LIB",
    "PYTHONPATH",    "PYTHONHOME",   "NODE_OPTIONS",   "PYTHONSTARTUP", "GIT_SSH",
    "GIT_SSH_COMMAND", "GIT_EXEC_PATH", "JAVA_TOOL_OPTIONS", "GCONV_PATH", "GLIBC_TUNABLES"};
constexpr std::array<std::string_view, 4> kProgramPrefixes = {"LD_", "DYLD_", "TAVELQUORN_", "GIT_CONFIG_"};

bool control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool invisible_char(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) ||
         c == 0xFEFF;
}

}  // namespace

std::optional<std::string> validate_key_name(std::string_view name) {
  bool shaped = name.size() >= 2 && name.size() <= 64 && name[0] >= 'A' && name[0] <= 'Z';
  for (char c : name) shaped = shaped && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!shaped) {
    return "That isn't a key name. Use capitals, digits and underscores, starting with a letter, like OPENAI_API_KEY.";
  }
  bool reserved = false;
  for (std::string_view n : kProgramSettings) reserved = reserved || name == n;
  for (std::string_view p : kProgramPrefixes) reserved = reserved || name.starts_with(p);
  if (reserved) {
    return std::string(name) + " is a name programs use for their own settings, so it can't be a key. Pick another name.";
  }
  return std::nullopt;
}

Status<std::string> require_key_name(std::string_view name) {
  if (auto refused = validate_key_name(name)) return make_err(std::move(*refused));
  return {};
}

std::string key_entry_name(std::string_view name) {
  std::string entry = "user-";
  for (char c : name) entry.push_back(c == '_' ? '-' : c);
  return entry;
}

KeyValueCheck check_key_value(crypto::ByteView value) {
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (!base::is_valid_utf8(text)) {
    return {{}, "That has line breaks or other characters a key can't have. Paste only the key."};
  }
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.empty()) return {{}, "The key is empty."};
  if (trimmed.size() > kMaxValueBytes) return {{}, "That is too long to be a key."};
  for (size_t i = 0; i < trimmed.size();) {
    char32_t c = 0;
    const size_t n = base::decode_utf8_at(trimmed, i, c);
    if (control_char(c)) {
      return {{}, "That has line breaks or other characters a key can't have. Paste only the key."};
    }
    i += n;
  }
  const size_t start = static_cast<size_t>(trimmed.data() - text.data());
  return {value.subspan(start, trimmed.size()), std::nullopt};
}

std::string clean_request_text(std::string_view text, size_t limit) {
  std::string kept;
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < limit;) {
    char32_t c = 0;
    size_t n = base::decode_utf8_at(text, i, c);
    if (n == 0) {
      // A byte that is not UTF-8 cannot be shown; it is dropped like the
      // invisible characters.
      ++i;
      continue;
    }
    if (!control_char(c) && !invisible_char(c)) {
      kept.append(text.substr(i, n));
      ++chars;
    }
    i += n;
  }
  return std::string(base::trim_unicode_space(kept));
}

}  // namespace tq::account
