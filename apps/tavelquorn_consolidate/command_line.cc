/*
 * Turns the tool's arguments into options and keys, and memory texts and engine errors into
 * printable lines. parse_consolidate_options sorts the words into flags, values and positionals
 * but keeps the --keys value as raw text, which parse_key_list later splits and checks piece by
 * piece. Both parsers stop at the first fault and return its message for the caller to show.
 */
#include "command_line.h"

#include <algorithm>

#include "base/text.h"

namespace tq::consolidate {

Result<ConsolidateOptions, std::string> parse_consolidate_options(std::span<const std::string> args,
                                                                  std::string_view subcommand,
                                                                  std::span<const std::string_view> allowed) {
  ConsolidateOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare "--" counts as an option too and is refused, while "-x" lands among the positionals.
    // The check against `allowed` comes first, so `list --yes` is refused although the loop knows
    // --yes.
    const bool is_option = arg.size() >= 2 && arg.starts_with("--");
    if (is_option && std::find(allowed.begin(), allowed.end(), arg) == allowed.end())
      return make_err("unknown option " + arg + " for `" + std::string(subcommand) + "`");
    if (arg == "--yes") {
      options.yes = true;
    } else if (arg == "--keys" || arg == "--store-dir" || arg == "--model-path") {
      if (i + 1 >= args.size()) return make_err(arg + " requires a value");
      // Stepping i here keeps the value from being read as an option: `--keys --yes` stores
      // "--yes" as the keys and leaves yes false.
      const std::string& value = args[++i];
      if (arg == "--keys") options.keys = value;
      else if (arg == "--store-dir") options.store_dir = value;
      else options.model_path = value;
    } else {
      options.positional.push_back(arg);
    }
  }
  return options;
}

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

Result<ObjectKey, std::string> parse_key_text(std::string_view text) {
  if (text.size() != 26) return make_err(std::string("invalid length"));
  for (char c : text) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (kAlphabet.find(upper) == std::string_view::npos) return make_err(std::string("invalid character"));
  }
  // 26 characters of 5 bits make 130 bits, so the first may carry only 3: '7' is the highest.
  // Letters sort above digits, so this one comparison refuses them along with '8' and '9'.
  if (text[0] > '7') return make_err(std::string("the value does not fit in 128 bits"));
  auto key = ObjectKey::parse(text);
  if (!key) return make_err(std::string("invalid character"));
  return *key;
}

}  // namespace

Result<std::vector<ObjectKey>, std::string> parse_key_list(std::string_view value) {
  std::vector<ObjectKey> keys;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    // The last piece runs to the end of the value; start then becomes size + 1, which ends the
    // loop.
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view piece = base::trim_unicode_space(value.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto key = parse_key_text(piece);
    if (!key.ok())
      return make_err(base::debug_quoted(piece) + " isn't a valid ULID key (from `list`'s output): " + key.error());
    keys.push_back(*key);
  }
  return keys;
}

std::string preview_text(std::string_view text) {
  std::string out;
  size_t pos = 0;
  size_t chars = 0;
  while (pos < text.size() && chars < 100) {
    // Clamped to what is left, so that a character cut short at the end of the text cannot push
    // pos past it.
    const size_t length = std::min(base::utf8_lead_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
    if (text[pos] == '\n') out += ' ';
    else out.append(text.substr(pos, length));
    pos += length;
    ++chars;
  }
  // Every other control character shown escaped: a memory's text may have
  // come from anywhere, and must not drive the terminal.
  out = base::displayable_text(out);
  // Judged by the position in the source, since escapes may have lengthened `out`: 100 characters
  // get no ellipsis, 101 do.
  if (pos < text.size()) out += "\u2026";
  return out;
}

std::string engine_error_debug(const EngineError& error) {
  const std::string kind(engine_error_kind_name(error.kind()));
  switch (error.kind()) {
    case EngineError::Kind::CrcMismatch:
      return kind + " { expected: " + std::to_string(error.expected_crc()) +
             ", computed: " + std::to_string(error.computed_crc()) + " }";
    case EngineError::Kind::DictionaryUnavailable:
      return kind + " { dict_id: " + std::to_string(error.dict_id()) + " }";
    case EngineError::Kind::Io:
      return kind + "(" + base::debug_quoted(error.io_error() ? error.io_error()->text() : error.to_string()) + ")";
    default:
      return kind + "(" + base::debug_quoted(error.message()) + ")";
  }
}

}  // namespace tq::consolidate
