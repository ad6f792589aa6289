#include "account/user_key_hints.h"

#include <array>
#include <initializer_list>
#include <vector>

#include "base/text.h"

namespace tq::account {
namespace {

struct Vendor {
  std::string_view marker;  // in the key's name
  std::string_view shown;
  std::vector<std::string_view> prefixes;
};

const std::array<Vendor, 3>& vendors() {
  static const std::array<Vendor, 3> list = {{
      {"ANTHROPIC", "Anthropic", {"sk-ant-"}},
      {"OPENAI", "OpenAI", {"sk-"}},
      {"STRIPE", "Stripe", {"sk_live_", "sk_test_", "rk_live_", "rk_test_"}},
  }};
  return list;
}

std::string joined(const std::vector<std::string_view>& prefixes) {
  std::string out;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) out += i + 1 == prefixes.size() ? " or " : ", ";
    out += prefixes[i];
  }
  return out;
}

constexpr std::array<std::string_view, 18> kInterpreters = {
    "sh",   "zsh",  "env",  "bun",  "php",  "cmd",  "bash", "fish",      "dash",
    "node", "deno", "ruby", "perl", "pwsh", "sudo", "xargs", "osascript", "powershell"};

}  // namespace

std::optional<std::string> key_prefix_warning(std::string_view name, crypto::ByteView value) {
  if (name.find("AZURE") != std::string_view::npos) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  for (const Vendor& vendor : vendors()) {
    if (name.find(vendor.marker) == std::string_view::npos) continue;
    for (std::string_view prefix : vendor.prefixes) {
      if (text.starts_with(prefix)) return std::nullopt;
    }
    return std::string(vendor.shown) + " keys start with " + joined(vendor.prefixes) + ". Check this is the right one.";
  }
  return std::nullopt;
}

bool is_interpreter_program(const std::filesystem::path& program) {
  if (!program.has_filename()) return false;
  const std::string stem = base::ascii_lower(program.stem().string());
  if (stem.starts_with("python")) return true;
  for (std::string_view name : kInterpreters) {
    if (stem == name) return true;
  }
  return false;
}

}  // namespace tq::account
