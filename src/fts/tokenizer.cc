#include "fts/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "fts/utf8.h"

namespace tq::fts {
namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_word_character(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c);
  const UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(u) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_cut(char32_t left, char32_t right) {
  return (is_lower(left) && is_upper(right)) || (is_ascii_digit(left) != is_ascii_digit(right));
}

// The full lower-case mapping of a run of scalar values, with the final-sigma
// rule applied within the run (ICU's root locale: no language tailoring).
std::string lower_full(const char32_t* cps, size_t n) {
  bool ascii = std::all_of(cps, cps + n, [](char32_t c) { return c < 0x80; });
  std::string out;
  if (ascii) {
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      char c = static_cast<char>(cps[i]);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    return out;
  }
  std::u16string src;
  src.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    UChar32 c = static_cast<UChar32>(cps[i]);
    if (c <= 0xFFFF) {
      src.push_back(static_cast<char16_t>(c));
    } else {
      src.push_back(static_cast<char16_t>(U16_LEAD(c)));
      src.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  // Lower-casing grows a string at most threefold.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                             reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "",
                             &status);
  if (U_FAILURE(status)) {
    // Cannot happen with the buffer above; keep the word as it is.
    for (size_t i = 0; i < n; ++i) append_utf8(out, cps[i]);
    return out;
  }
  out.reserve(static_cast<size_t>(len) + 8);
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(reinterpret_cast<const UChar*>(dst.data()), i, len, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// The parts of word[first, end) after the whole: cut between a lower-case
// and an upper-case letter and where exactly one side is an ASCII digit;
// nothing when there is no cut.
// Where the terms go: the texts, and when asked for, whether each is a part.
struct TermSink {
  std::vector<std::string>& out;
  std::vector<bool>* parts = nullptr;
  void add(std::string term, bool part) {
    out.push_back(std::move(term));
    if (parts != nullptr) parts->push_back(part);
  }
};

void emit_parts(const std::vector<char32_t>& word, size_t first, size_t end, TermSink& out) {
  size_t parts = 1;
  for (size_t i = first + 1; i < end; ++i) parts += is_cut(word[i - 1], word[i]);
  if (parts < 2) return;
  size_t start = first;
  for (size_t i = first + 1; i <= end; ++i) {
    if (i == end || is_cut(word[i - 1], word[i])) {
      out.add(lower_full(word.data() + start, i - start), true);
      start = i;
    }
  }
}

// Latin letters and ASCII digits against the letters of other scripts, so
// that a name written inside Japanese or Chinese text (Keycloakを使う) is a
// word of its own. Marks and signs that every script uses side with the
// letters before them.
enum class Writing { kNeutral, kLatin, kOther };

Writing writing_of(char32_t c) {
  if (c < 0x80) return Writing::kLatin;  // the ASCII word characters are letters and digits
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED) return Writing::kNeutral;
  return script == USCRIPT_LATIN ? Writing::kLatin : Writing::kOther;
}

void emit_word(const std::vector<char32_t>& word, TermSink& out) {
  out.add(lower_full(word.data(), word.size()), false);
  std::vector<size_t> starts = {0};  // of the stretches of one writing
  Writing writing = Writing::kNeutral;
  for (size_t i = 0; i < word.size(); ++i) {
    const Writing w = writing_of(word[i]);
    if (w == Writing::kNeutral) continue;
    if (writing != Writing::kNeutral && w != writing) starts.push_back(i);
    writing = w;
  }
  if (starts.size() == 1) {
    emit_parts(word, 0, word.size(), out);
    return;
  }
  // Each stretch then gives the terms it gives standing alone.
  starts.push_back(word.size());
  for (size_t s = 0; s + 1 < starts.size(); ++s) {
    out.add(lower_full(word.data() + starts[s], starts[s + 1] - starts[s]), false);
    emit_parts(word, starts[s], starts[s + 1], out);
  }
}

constexpr std::array<std::string_view, 40> kStopWords = {
    "a",  "an", "and", "are",  "as",   "at",    "be",   "been", "but", "by",   "can",  "did", "do",   "does",
    "for", "from", "had", "has", "have", "he",   "her",  "his",  "i",   "in",   "is",   "it",  "its",  "my",
    "of", "on", "or",  "she",  "that", "the",   "their", "to",  "was", "were", "with", "you"};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The terms of text[0, *read), the words read until `most` terms are out
// (the word that passes it given whole); *read is where reading stopped.
void tokenize_into(std::string_view text, size_t most, TermSink& out, size_t* read) {
  std::vector<char32_t> word;
  size_t pos = 0;
  while (pos < text.size() && out.out.size() < most) {
    char32_t cp;
    pos += decode_utf8_at(text, pos, &cp);
    if (is_word_character(cp)) {
      word.push_back(cp);
    } else if (!word.empty()) {
      emit_word(word, out);
      word.clear();
    }
  }
  if (!word.empty()) emit_word(word, out);
  if (read != nullptr) *read = pos;
}

}  // namespace

std::vector<std::string> fts_tokenize(std::string_view text) {
  std::vector<std::string> out;
  TermSink sink{out};
  tokenize_into(text, SIZE_MAX, sink, nullptr);
  return out;
}

WrittenTerms fts_tokenize_written(std::string_view text, size_t most) {
  WrittenTerms written;
  TermSink sink{written.terms, &written.parts};
  tokenize_into(text, most, sink, &written.read);
  return written;
}

bool is_stop_word(std::string_view token) {
  return std::find(kStopWords.begin(), kStopWords.end(), token) != kStopWords.end();
}

std::string stem_token(std::string_view t) {
  if (t.size() <= 3) return std::string(t);
  if (ends_with(t, "ss") || ends_with(t, "us") || ends_with(t, "is")) return std::string(t);
  if (ends_with(t, "ies") && t.size() != 4) return std::string(t.substr(0, t.size() - 3)) + "y";
  if (ends_with(t, "es")) {
    std::string_view stem = t.substr(0, t.size() - 2);
    if (ends_with(stem, "x") || ends_with(stem, "z") || ends_with(stem, "ch") || ends_with(stem, "sh"))
      return std::string(stem);
  }
  if (ends_with(t, "s")) return std::string(t.substr(0, t.size() - 1));
  return std::string(t);
}

std::vector<std::string> stem_forms(std::string_view stem) {
  std::vector<std::string> forms;
  const auto consider = [&](std::string form) {
    if (stem_token(form) == stem && std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  // Each rule of stem_token undone: a word left as it is, -s, -es, -ies.
  consider(std::string(stem));
  consider(std::string(stem) + "s");
  consider(std::string(stem) + "es");
  if (ends_with(stem, "y")) consider(std::string(stem.substr(0, stem.size() - 1)) + "ies");
  return forms;
}

void normalise_tokens(std::vector<std::string>& tokens) {
  std::erase_if(tokens, [](const std::string& t) { return is_stop_word(t); });
  for (std::string& t : tokens) t = stem_token(t);
}

}  // namespace tq::fts
