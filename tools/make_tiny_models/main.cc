// tq_make_tiny_models: writes the small GGUF models that tests and the demo
// load through llama.cpp in place of the real embedding, reranking and chat
// models, which these machines cannot download.
#include <cstdio>
#include <filesystem>

#include "tiny_model_options.h"
#include "tiny_models.h"

#ifndef TQ_DEFAULT_VOCAB_DIR
#define TQ_DEFAULT_VOCAB_DIR ""
#endif

namespace {

using tq::make_tiny_models::TinyModelOptions;

using Writer = tq::Status<tq::Error> (*)(const TinyModelOptions&, const std::filesystem::path&);

int run(const TinyModelOptions& options) {
  struct Output {
    const char* file;
    Writer write;
  };
  // Checked before anything is written, so a wrong folder leaves no models
  // behind rather than some of them.
  const std::filesystem::path word_piece = options.vocab_dir / "ggml-vocab-bert-bge.gguf";
  if (!std::filesystem::is_regular_file(word_piece)) {
    std::fprintf(stderr, "tq_make_tiny_models: no vocabulary file %s (see --vocab-dir)\n", word_piece.c_str());
    return 1;
  }
  const Output outputs[] = {
      {tq::make_tiny_models::kEmbedModelFile, tq::make_tiny_models::write_embed_model},
      {tq::make_tiny_models::kChatModelFile, tq::make_tiny_models::write_chat_model},
      {tq::make_tiny_models::kRerankModelFile, tq::make_tiny_models::write_rerank_model},
  };
  for (const Output& output : outputs) {
    const std::filesystem::path path = options.out_dir / output.file;
    auto status = output.write(options, path);
    if (!status.ok()) {
      std::fprintf(stderr, "tq_make_tiny_models: %s\n", status.error().message.c_str());
      return 1;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::printf("%s (%llu bytes)\n", path.c_str(), ec ? 0ULL : static_cast<unsigned long long>(size));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = tq::make_tiny_models::parse_options(argc, argv, TQ_DEFAULT_VOCAB_DIR);
  if (!options.ok()) {
    std::fprintf(stderr, "tq_make_tiny_models: %s\n%s", options.error().message.c_str(),
                 tq::make_tiny_models::kUsage);
    return 2;
  }
  if (options->show_help) {
    std::fputs(tq::make_tiny_models::kUsage, stdout);
    return 0;
  }
  return run(*options);
}
