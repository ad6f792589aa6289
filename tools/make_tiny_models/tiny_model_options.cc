/*
 * Reads the command line in one pass from left to right, over settings that start at their
 * defaults and the caller's vocabulary folder. Each option except help consumes the next argument
 * as its value, and a repeated option overwrites the earlier one. The first bad argument ends the
 * pass, so the caller gets either complete settings or an error message.
 */
#include "tiny_model_options.h"

#include <charconv>
#include <string_view>

namespace tq::make_tiny_models {

namespace {

template <typename Unsigned>
Result<Unsigned, Error> parse_unsigned(std::string_view option, std::string_view text) {
  Unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // from_chars succeeds on a numeric prefix, so "12x" is caught only by stop != end; a value too
  // large for the type is caught by ec.
  if (text.empty() || ec != std::errc() || stop != end) {
    return make_err(Error{std::string(option) + " needs an unsigned number, got '" + std::string(text) + "'"});
  }
  return value;
}

}  // namespace

const char* const kUsage =
    "usage: tq_make_tiny_models [--out DIR] [--hidden N] [--seed N] [--vocab-dir DIR]\n"
    "Writes tiny-embed.gguf, tiny-chat.gguf and tiny-rerank.gguf into DIR (default: .):\n"
    "small models with seeded random weights for tests.\n"
    "  --hidden N      hidden width, a multiple of 8 from 16 to 4096 (default 64)\n"
    "  --seed N        seed of the weights (default 1)\n"
    "  --vocab-dir DIR folder holding ggml-vocab-bert-bge.gguf\n";

Result<TinyModelOptions, Error> parse_options(int argc, const char* const* argv,
                                              const std::filesystem::path& default_vocab_dir) {
  TinyModelOptions options;
  options.vocab_dir = default_vocab_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // Parsing goes on after help, so a bad argument later still returns an error.
    if (option == "--help" || option == "-h") {
      options.show_help = true;
      continue;
    }
    if (option != "--out" && option != "--hidden" && option != "--seed" && option != "--vocab-dir") {
      return make_err(Error{"unknown option '" + std::string(option) + "'"});
    }
    if (i + 1 >= argc) return make_err(Error{std::string(option) + " needs a value"});
    const std::string_view value = argv[++i];
    if (option == "--out") {
      options.out_dir = value;
    } else if (option == "--vocab-dir") {
      options.vocab_dir = value;
    } else if (option == "--seed") {
      TQ_ASSIGN_OR_RETURN(options.seed, parse_unsigned<uint64_t>(option, value));
    } else {
      TQ_ASSIGN_OR_RETURN(options.hidden, parse_unsigned<uint32_t>(option, value));
      // The step of 8 keeps each of four heads even: 72 gives heads of 18, while 68 would give 17
      // and is refused.
      if (options.hidden < kMinHidden || options.hidden > kMaxHidden || options.hidden % 8 != 0) {
        return make_err(Error{"--hidden must be a multiple of 8 from " + std::to_string(kMinHidden) + " to " +
                              std::to_string(kMaxHidden) + ", got " + std::string(value)});
      }
    }
  }
  if (options.out_dir.empty()) return make_err(Error{"--out needs a folder"});
  return options;
}

}  // namespace tq::make_tiny_models
