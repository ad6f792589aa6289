#include "fts/prompt_terms.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <span>

#include "base/text.h"
#include "fts/tokenizer.h"

namespace tq::fts {
namespace {

// Words a prompt has whatever it is about, beyond the word search's own
// stop words: asking, pointing and joining words. A store small enough to
// be recalled whole cannot tell them common by itself.
constexpr std::string_view kEnglishPromptWords[] = {
    "about", "above", "after", "again", "all", "also", "am", "any", "anything", "because", "before", "being",
    "both", "could", "each", "ever", "every", "few", "find", "get", "give", "got", "help", "here", "hey",
    "hi", "him", "how", "if", "into", "just", "know", "like", "me", "more", "most", "much", "must",
    "need", "no", "nor", "not", "now", "off", "often", "ok", "okay", "once", "one", "only", "other", "our", "ours",
    "out", "over", "own", "please", "really", "remind", "said", "same", "say", "should", "show", "so", "some",
    "still", "such", "tell", "than", "thank", "thanks", "them", "then", "there", "these", "they", "thing", "things",
    "this", "those", "through", "too", "under", "until", "up", "us", "very", "want", "way", "we", "what",
    "when", "where", "which", "while", "who", "whom", "why", "will", "would", "yes", "your", "yours",
};
// The verbs and answers of the instructions a person gives an assistant at
// work ("try again", "rename the variable", "looks good"), which weigh
// nothing either; a prompt that opens with one tells the assistant what to
// do with the session's own material.
constexpr std::string_view kEnglishInstructingWords[] = {
    "add", "apply", "change", "check", "clean", "commit", "continue", "create", "delete", "describe", "done",
    "explain", "fine", "fix", "format", "go", "going", "good", "great", "implement", "keep", "let", "looks", "make",
    "merge", "nice", "push", "pull", "rebase", "redo", "refactor", "remove", "rename", "replace", "retry", "revert",
    "review", "rewrite", "right", "run", "split", "stop", "summarise", "summarize", "sure", "try", "undo", "update",
    "use", "wrong", "write", "yeah",
};
// What may stand before the verb of an instruction ("please fix", "ok, now
// run", "can you add").
constexpr std::string_view kEnglishCourtesy[] = {"please", "ok",  "okay", "now", "so",    "then", "and", "also",
                                                 "just",   "hey", "yes",  "no",  "can",   "could", "would", "will",
                                                 "you"};
// Japanese asks, points and ends its sentences in hiragana, which weighs
// nothing; these are the few such words written in kanji, as the kanji part
// they leave once the hiragana around them is cut away (教えて, 下さい).
constexpr std::string_view kJapanesePromptWords[] = {
    "何", "何時", "何処", "何故", "誰", "私", "僕", "俺", "教", "下", "良", "今", "方",
    // instructing: erase, fix, see, make, write, read, send, add, delete,
    // change, check, run, update, explain, continue, stop, once more
    "消", "直", "見", "作", "書", "読", "送", "追加", "削除", "修正", "変更", "確認", "実行", "更新", "説明",
    "続", "止", "一度",
};
// Chinese particles and asking words, cut out of a run wherever they stand,
// the longer first.
constexpr std::string_view kChinesePromptWords[] = {
    "什么时候", "为什么", "怎么样", "告诉我", "什么", "怎么", "哪里", "哪儿", "哪个", "多少", "请问",
    "这个", "那个", "这些", "那些", "这里", "那里", "还是", "或者",
    "吗", "呢", "吧", "了", "的", "我", "你", "谁", "请", "这", "那",
};

// Words that point at what the session itself holds (make this faster,
// these changes, そのテスト, 这个函数) and words that weigh alternatives
// (jest or jasmine?, それとも, 还是): the words beside them may be names
// the session's own material holds, not what the prompt asks about.
constexpr std::string_view kEnglishPointing[] = {"this", "that", "these", "those", "it"};
constexpr std::string_view kEnglishAlternatives[] = {"or", "vs", "versus"};
// Japanese ones begin a stretch of hiragana, at most a particle after them.
constexpr std::string_view kJapanesePointing[] = {"これ", "それ", "あれ", "この", "その", "あの", "ここ", "そこ"};
constexpr std::string_view kJapaneseAlternatives[] = {"それとも", "または", "あるいは", "どっち", "どちら"};
constexpr std::string_view kChinesePointing[] = {"这个", "那个", "这些", "那些", "这里", "那里", "这", "那"};
constexpr std::string_view kChineseAlternatives[] = {"还是", "或者"};

// The pieces an English contraction leaves (you're, we've, I'll); the
// piece before n't (didn, don) is told by what follows it.
constexpr std::string_view kContractionPieces[] = {"re", "ve", "ll"};

// A prompt is read as far as its first this many terms: a pasted page by its
// start, so that neither the hook nor the store's count of the terms has
// more to do for a longer one.
constexpr size_t kMostTerms = 512;

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

template <size_t N>
std::string_view listed_start(const std::string_view (&list)[N], std::string_view text) {
  for (std::string_view word : list) {
    if (text.starts_with(word)) return word;
  }
  return {};
}

// The English lists hold for every form of their words the stemmer counts
// the same (change, changes), since a token is compared as its stem.
std::vector<std::string> sorted_stems(std::span<const std::string_view> words) {
  std::vector<std::string> stems;
  for (std::string_view word : words) stems.push_back(stem_token(word));
  std::sort(stems.begin(), stems.end());
  return stems;
}

bool asking_word(std::string_view token) {
  static const std::vector<std::string> stems = sorted_stems(kEnglishPromptWords);
  return std::binary_search(stems.begin(), stems.end(), stem_token(token));
}

bool instructing_word(std::string_view token) {
  static const std::vector<std::string> stems = sorted_stems(kEnglishInstructingWords);
  return std::binary_search(stems.begin(), stems.end(), stem_token(token));
}

// The lower-cased ASCII words of `prompt` that end in n before an
// apostrophe and a final t (didn't, don’t, won't): pieces of a
// contraction, not words.
std::vector<std::string> contraction_heads(std::string_view prompt) {
  std::vector<std::string> heads;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (size_t at = 0; at < prompt.size(); ++at) {
    size_t mark = 0;
    if (prompt[at] == '\'') mark = 1;
    else if (prompt.substr(at).starts_with("\xE2\x80\x99")) mark = 3;
    if (mark == 0 || at == 0 || (prompt[at - 1] != 'n' && prompt[at - 1] != 'N')) continue;
    const size_t after = at + mark;
    if (after >= prompt.size() || (prompt[after] != 't' && prompt[after] != 'T')) continue;
    if (after + 1 < prompt.size() && letter(prompt[after + 1])) continue;
    size_t first = at;
    while (first > 0 && letter(prompt[first - 1])) --first;
    std::string head(prompt.substr(first, at - first));
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    heads.push_back(std::move(head));
  }
  return heads;
}

// Scripts written with no blank between words (Chinese, Japanese, Thai and
// their neighbours), where a run of letters is a phrase and not a word.
bool written_without_blanks(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) ||    // Thai, Lao
         (c >= 0x1000 && c <= 0x109F) ||    // Myanmar
         (c >= 0x1780 && c <= 0x17FF) ||    // Khmer
         (c >= 0x2E80 && c <= 0x2FDF) ||    // CJK radicals
         (c >= 0x3005 && c <= 0x303B) ||    // ideographic marks and numbers
         (c >= 0x3040 && c <= 0x31FF) ||    // kana and its extensions
         (c >= 0x3400 && c <= 0x9FFF) ||    // CJK ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||    // CJK compatibility ideographs
         (c >= 0xFF66 && c <= 0xFF9F) ||    // halfwidth katakana
         (c >= 0x20000 && c <= 0x3134F);    // CJK ideographs beyond the first plane
}

enum class Script { kOther, kHiragana, kKatakana, kHan, kUnblanked };

Script script_of(char32_t c) {
  if (c >= 0x3040 && c <= 0x309F) return Script::kHiragana;
  if ((c >= 0x30A0 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F)) {
    return Script::kKatakana;
  }
  if ((c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3134F) ||
      c == 0x3005) {
    return Script::kHan;
  }
  return written_without_blanks(c) ? Script::kUnblanked : Script::kOther;
}

struct Letter {
  size_t at = 0;
  size_t length = 0;
  Script script = Script::kOther;
};

std::vector<Letter> letters_of(std::string_view token) {
  std::vector<Letter> letters;
  for (size_t at = 0; at < token.size();) {
    char32_t c = 0;
    const size_t length = base::decode_utf8_at(token, at, c);
    const size_t step = length > 0 ? length : 1;
    letters.push_back(Letter{at, step, length > 0 ? script_of(c) : Script::kOther});
    at += step;
  }
  return letters;
}

// The words of one prompt as they are read, and what the words around
// them say of it.
class Reading {
 public:
  bool full() const { return seen_.size() >= kMostTerms; }
  // `word`, less the terms past the bound.
  void add(PromptWord word) {
    std::erase_if(word.terms, [&](const std::string& term) {
      if (seen_.contains(term)) return false;
      if (full()) return true;
      seen_.insert(term);
      return false;
    });
    if (!word.terms.empty()) words_.push_back(std::move(word));
  }
  void mark_about_the_session() { reading_.about_the_session = true; }
  void mark_alternatives() { reading_.names_alternatives = true; }

  PromptReading finish() && {
    for (PromptWord& word : words_) {
      std::sort(word.terms.begin(), word.terms.end());
      word.terms.erase(std::unique(word.terms.begin(), word.terms.end()), word.terms.end());
    }
    std::sort(words_.begin(), words_.end(),
              [](const PromptWord& a, const PromptWord& b) { return a.terms < b.terms; });
    words_.erase(std::unique(words_.begin(), words_.end(),
                             [](const PromptWord& a, const PromptWord& b) { return a.terms == b.terms; }),
                 words_.end());
    reading_.words = std::move(words_);
    return std::move(reading_);
  }

 private:
  std::vector<PromptWord> words_;
  std::set<std::string> seen_;
  PromptReading reading_;
};

// A content part of a run written without blanks: itself when it is one or
// two letters long, otherwise its pairs of neighbouring letters.
void add_part(std::string_view token, const std::vector<Letter>& letters, size_t first, size_t end,
              Reading& reading) {
  if (first >= end) return;
  const auto piece = [&](size_t from, size_t to) {
    return std::string(token.substr(letters[from].at, letters[to - 1].at + letters[to - 1].length - letters[from].at));
  };
  PromptWord word;
  if (end - first <= 2) {
    word.terms.push_back(piece(first, end));
  } else {
    for (size_t i = first; i + 2 <= end; ++i) word.terms.push_back(piece(i, i + 2));
  }
  reading.add(std::move(word));
}

// The hiragana that join words rather than end a word's stem.
constexpr std::string_view kJapaneseParticles[] = {"の", "は", "が", "を", "に", "で", "と", "も", "へ", "や", "か", "ね", "よ"};

// Of a stretch of hiragana, what it says of the prompt: a pointing word
// alone or before one particle (その, それを), or a word of alternatives
// anywhere in it.
void read_hiragana(std::string_view stretch, Reading& reading) {
  for (std::string_view word : kJapaneseAlternatives) {
    if (stretch.find(word) != std::string_view::npos) reading.mark_alternatives();
  }
  const std::string_view pointing = listed_start(kJapanesePointing, stretch);
  if (!pointing.empty()) {
    const std::string_view rest = stretch.substr(pointing.size());
    if (rest.empty() || listed(kJapaneseParticles, rest)) reading.mark_about_the_session();
  }
}

// A run holding kana is Japanese: its parts are the stretches of one
// script, less the hiragana ones and the kanji words that ask; but kanji
// on both sides of one hiragana letter that is no particle are one word
// written with its kana ending inside it (締め切り, 申し込み), kept whole.
// Latin letters and digits in it are words of their own that the tokenizer
// gives after the run, and are read there.
void add_japanese(std::string_view token, const std::vector<Letter>& letters, Reading& reading) {
  const auto text_of = [&](size_t first, size_t end) {
    return token.substr(letters[first].at, letters[end - 1].at + letters[end - 1].length - letters[first].at);
  };
  for (size_t first = 0; first < letters.size();) {
    size_t end = first + 1;
    while (end < letters.size() && letters[end].script == letters[first].script) ++end;
    while (letters[first].script == Script::kHan && end + 1 < letters.size() &&
           letters[end].script == Script::kHiragana && letters[end + 1].script == Script::kHan &&
           !listed(kJapaneseParticles, text_of(end, end + 1))) {
      end += 2;
      while (end < letters.size() && letters[end].script == Script::kHan) ++end;
    }
    const std::string_view part = text_of(first, end);
    if (letters[first].script == Script::kHiragana) {
      read_hiragana(part, reading);
    } else if (letters[first].script != Script::kOther && !listed(kJapanesePromptWords, part)) {
      add_part(token, letters, first, end, reading);
    }
    first = end;
  }
}

// Any other run: its parts are what is left between the Chinese particles
// and asking words, and between the letters of other scripts in it.
void add_unblanked(std::string_view token, const std::vector<Letter>& letters, Reading& reading) {
  size_t first = 0;
  for (size_t i = 0; i < letters.size();) {
    size_t cut = letters[i].script == Script::kOther ? letters[i].length : 0;
    const std::string_view rest = token.substr(letters[i].at);
    if (cut == 0) cut = listed_start(kChinesePromptWords, rest).size();
    if (cut == 0) {
      ++i;
      continue;
    }
    if (!listed_start(kChinesePointing, rest).empty()) reading.mark_about_the_session();
    if (!listed_start(kChineseAlternatives, rest).empty()) reading.mark_alternatives();
    add_part(token, letters, first, i, reading);
    const size_t cut_end = letters[i].at + cut;
    while (i < letters.size() && letters[i].at < cut_end) ++i;
    first = i;
  }
  add_part(token, letters, first, letters.size(), reading);
}

}  // namespace

PromptReading read_prompt(std::string_view prompt) {
  Reading reading;
  const std::vector<std::string> contracted = contraction_heads(prompt);
  bool opening = true;  // no word but courtesy read yet
  for (const std::string& token : fts_tokenize(prompt)) {
    if (reading.full()) break;
    const std::vector<Letter> letters = letters_of(token);
    const bool kana = std::ranges::any_of(letters, [](const Letter& l) {
      return l.script == Script::kHiragana || l.script == Script::kKatakana;
    });
    const bool unblanked = std::ranges::any_of(letters, [](const Letter& l) { return l.script != Script::kOther; });
    if (kana || unblanked) opening = false;
    if (kana) {
      add_japanese(token, letters, reading);
    } else if (unblanked) {
      add_unblanked(token, letters, reading);
    } else {
      if (listed(kEnglishPointing, token)) reading.mark_about_the_session();
      if (listed(kEnglishAlternatives, token)) reading.mark_alternatives();
      const bool instructing = instructing_word(token);
      if (opening && instructing) reading.mark_about_the_session();
      opening = opening && listed(kEnglishCourtesy, token);
      if (token.size() >= 2 && !is_stop_word(token) && !instructing && !asking_word(token) &&
          !listed(kContractionPieces, token) && std::ranges::find(contracted, token) == contracted.end()) {
        reading.add(PromptWord{{stem_token(token)}});
      }
    }
  }
  return std::move(reading).finish();
}

std::vector<std::string> prompt_terms(std::string_view prompt) {
  std::set<std::string> terms;
  for (PromptWord& word : read_prompt(prompt).words) terms.insert(word.terms.begin(), word.terms.end());
  return {terms.begin(), terms.end()};
}

bool word_holds_term(std::string_view word, std::string_view term) {
  return word == term || (held_inside_words(term) && word.find(term) != std::string_view::npos);
}

bool held_inside_words(std::string_view term) {
  for (size_t at = 0; at < term.size();) {
    if (static_cast<unsigned char>(term[at]) < 0x80) {
      ++at;
      continue;
    }
    char32_t c = 0;
    const size_t length = base::decode_utf8_at(term, at, c);
    if (length > 0 && written_without_blanks(c)) return true;
    at += length > 0 ? length : 1;
  }
  return false;
}

}  // namespace tq::fts
