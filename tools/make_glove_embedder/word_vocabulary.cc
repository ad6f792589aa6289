/*
 * Picks the embedder's words by letting llama.cpp's own tokenizer judge them. Each GloVe word is
 * normalised, the first word to claim a spelling becomes a candidate, and the candidates go into a
 * throwaway model that is loaded for its vocabulary only. The original words are then tokenized
 * with it, and those that come back as their own token are kept. Throughout, tokens and ranks grow
 * in step, with tokens ahead by the special tokens.
 */
#include "word_vocabulary.h"

#include <memory>
#include <unordered_set>

#include <llama.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "glove_model.h"

namespace tq::make_glove_embedder {
namespace {

// Lets unique_ptr free the model on every return path. The vocab pointer taken from the model is
// valid only as long as the model lives.
struct ModelFree {
  void operator()(llama_model* model) const { llama_model_free(model); }
};

// The single token llama.cpp makes of `text`, or -1 for any other outcome.
llama_token single_token(const llama_vocab* vocab, const std::string& text) {
  // Four slots are enough, since only a count of one matters: a text needing more makes
  // llama_tokenize return a negative number, which becomes -1 like any other miss. With
  // add_special on, [CLS] and [SEP] would be counted too and no word would come out as one token.
  llama_token tokens[4];
  const int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens, 4,
                                   /*add_special=*/false, /*parse_special=*/false);
  return n == 1 ? tokens[0] : -1;
}

}  // namespace

std::string wordpiece_form(std::string_view word) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is not deleted here.
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  // The root locale keeps the result independent of the machine's language; Turkish rules would
  // turn "I" into a dotless i. Lower-casing comes before decomposition because it can itself
  // produce combining marks, which the loop below then strips.
  text.toLower(icu::Locale::getRoot());
  icu::UnicodeString decomposed = nfd->normalize(text, status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString stripped;
  // Steps by code point, so a surrogate pair advances i by two. "é" has been decomposed into "e"
  // and U+0301; the mark is skipped and "e" remains.
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    i += U16_LENGTH(c);
  }
  std::string out;
  stripped.toUTF8String(out);
  return out;
}

Result<WordVocabulary, Error> choose_vocabulary(const GloveVectors& glove, size_t wanted,
                                                const std::filesystem::path& probe_file) {
  // Candidates: every word with a spelling not taken by a more frequent one.
  WordVocabulary all;
  all.tokens = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  std::unordered_set<std::string> seen;
  for (size_t rank = 0; rank < glove.words.size(); ++rank) {
    const std::string form = wordpiece_form(glove.words[rank]);
    // Ranks run from the most frequent word down, so the first holder of a spelling keeps it: if
    // "resume" comes before "résumé", the latter is dropped. An empty form, from a word of marks
    // alone or a failed normalisation, is skipped before it reaches the set.
    if (form.empty() || !seen.insert(form).second) continue;
    all.tokens.push_back(std::string(kWordMark) + form);
    all.ranks.push_back(rank);
  }

  TQ_TRY(write_vocabulary_probe(probe_file, all.tokens, glove.dims));
  llama_model_params params = llama_model_default_params();
  params.vocab_only = true;
  std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(probe_file.c_str(), params));
  std::error_code ec;
  // Removed before the load result is checked, so the probe is cleaned up whether or not the model
  // loaded.
  std::filesystem::remove(probe_file, ec);
  if (!model) return make_err(Error{"llama.cpp refused the vocabulary probe " + probe_file.string()});
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  WordVocabulary kept;
  kept.tokens.assign(all.tokens.begin(), all.tokens.begin() + kSpecialTokens);
  for (size_t i = 0; i < all.ranks.size() && kept.ranks.size() < wanted; ++i) {
    // Ids count positions in the probe's list, not in kept: the first candidate is expected as 5,
    // and a dropped word does not shift the ids of those after it.
    const llama_token expected = static_cast<llama_token>(kSpecialTokens + i);
    // The original GloVe spelling is tokenized, not its normalised form, so this also tests that
    // the tokenizer folds the word the way wordpiece_form did. The -1 of a failed match equals no
    // expected id.
    if (single_token(vocab, glove.words[all.ranks[i]]) != expected) continue;
    kept.tokens.push_back(all.tokens[kSpecialTokens + i]);
    kept.ranks.push_back(all.ranks[i]);
  }
  return kept;
}

}  // namespace tq::make_glove_embedder
