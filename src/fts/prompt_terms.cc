#include "fts/prompt_terms.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "base/text.h"
#include "fts/tokenizer.h"

namespace tq::fts {
namespace {

// Words a prompt has whatever it is about, beyond the word search's own
// stop words: asking, pointing and joining words, and the verbs and
// answers of the instructions a person gives an assistant at work ("try
// again", "rename the variable", "looks good"). A store small enough to be
// recalled whole cannot tell them common by itself.
constexpr std::string_view kEnglishPromptWords[] = {
    "about", "above", "after", "again", "all", "also", "am", "any", "anything", "because", "before", "being",
    "both", "could", "each", "ever", "every", "few", "find", "get", "give", "go", "got", "help", "here", "hey",
    "hi", "him", "how", "if", "into", "just", "know", "let", "like", "make", "me", "more", "most", "much", "must",
    "need", "no", "nor", "not", "now", "off", "often", "ok", "okay", "once", "one", "only", "other", "our", "ours",
    "out", "over", "own", "please", "really", "remind", "said", "same", "say", "should", "show", "so", "some",
    "still", "such", "tell", "than", "thank", "thanks", "them", "then", "there", "these", "they", "thing", "things",
    "this", "those", "through", "too", "under", "until", "up", "us", "use", "very", "want", "way", "we", "what",
    "when", "where", "which", "while", "who", "whom", "why", "will", "would", "yes", "your", "yours",
    // instructing
    "add", "apply", "change", "check", "clean", "commit", "continue", "create", "delete", "describe", "done",
    "explain", "fine", "fix", "format", "going", "good", "great", "implement", "keep", "looks", "merge", "nice", "push",
    "pull", "rebase", "redo", "refactor", "remove", "rename", "replace", "retry", "revert", "review", "rewrite",
    "right", "run", "split", "stop", "summarise", "summarize", "sure", "try", "undo", "update", "wrong", "write",
    "yeah",
};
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
    "吗", "呢", "吧", "了", "的", "我", "你", "谁", "请",
};

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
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

// A content part of a run written without blanks: itself when it is one or
// two letters long, otherwise its pairs of neighbouring letters.
void add_part(std::string_view token, const std::vector<Letter>& letters, size_t first, size_t end,
              std::vector<PromptWord>& words) {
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
  words.push_back(std::move(word));
}

// The hiragana that join words rather than end a word's stem.
constexpr std::string_view kJapaneseParticles[] = {"の", "は", "が", "を", "に", "で", "と", "も", "へ", "や", "か", "ね", "よ"};

// A run holding kana is Japanese: its parts are the stretches of one
// script, less the hiragana ones and the kanji words that ask; but kanji
// on both sides of one hiragana letter that is no particle are one word
// written with its kana ending inside it (締め切り, 申し込み), kept whole.
void add_japanese(std::string_view token, const std::vector<Letter>& letters, std::vector<PromptWord>& words) {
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
    if (letters[first].script == Script::kOther) {
      if (part.size() >= 2) words.push_back(PromptWord{{std::string(part)}});
    } else if (letters[first].script != Script::kHiragana && !listed(kJapanesePromptWords, part)) {
      add_part(token, letters, first, end, words);
    }
    first = end;
  }
}

// Any other run: its parts are what is left between the Chinese particles
// and asking words.
void add_unblanked(std::string_view token, const std::vector<Letter>& letters, std::vector<PromptWord>& words) {
  size_t first = 0;
  for (size_t i = 0; i < letters.size();) {
    size_t cut = 0;
    for (std::string_view word : kChinesePromptWords) {
      if (token.substr(letters[i].at).starts_with(word)) {
        cut = word.size();
        break;
      }
    }
    if (cut == 0) {
      ++i;
      continue;
    }
    add_part(token, letters, first, i, words);
    const size_t cut_end = letters[i].at + cut;
    while (i < letters.size() && letters[i].at < cut_end) ++i;
    first = i;
  }
  add_part(token, letters, first, letters.size(), words);
}

bool is_unblanked(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    char32_t c = 0;
    const size_t length = base::decode_utf8_at(text, at, c);
    if (length > 0 && written_without_blanks(c)) return true;
    at += length > 0 ? length : 1;
  }
  return false;
}

}  // namespace

std::vector<PromptWord> prompt_words(std::string_view prompt) {
  std::vector<PromptWord> words;
  for (const std::string& token : fts_tokenize(prompt)) {
    const std::vector<Letter> letters = letters_of(token);
    const bool kana = std::ranges::any_of(letters, [](const Letter& l) {
      return l.script == Script::kHiragana || l.script == Script::kKatakana;
    });
    const bool unblanked = std::ranges::any_of(letters, [](const Letter& l) { return l.script != Script::kOther; });
    if (kana) {
      add_japanese(token, letters, words);
    } else if (unblanked) {
      add_unblanked(token, letters, words);
    } else if (token.size() >= 2 && !listed(kEnglishPromptWords, token) && !is_stop_word(token)) {
      words.push_back(PromptWord{{stem_token(token)}});
    }
  }
  for (PromptWord& word : words) {
    std::sort(word.terms.begin(), word.terms.end());
    word.terms.erase(std::unique(word.terms.begin(), word.terms.end()), word.terms.end());
  }
  std::sort(words.begin(), words.end(), [](const PromptWord& a, const PromptWord& b) { return a.terms < b.terms; });
  words.erase(std::unique(words.begin(), words.end(),
                          [](const PromptWord& a, const PromptWord& b) { return a.terms == b.terms; }),
              words.end());
  return words;
}

std::vector<std::string> prompt_terms(std::string_view prompt) {
  std::set<std::string> terms;
  for (PromptWord& word : prompt_words(prompt)) terms.insert(word.terms.begin(), word.terms.end());
  return {terms.begin(), terms.end()};
}

// A few letters of ending either way count as the same word, as long as
// the shorter is a word of four letters or more.
constexpr size_t kShortestStem = 4;
constexpr size_t kLongestEnding = 3;

bool word_holds_term(std::string_view word, std::string_view term) {
  if (word == term) return true;
  if (is_unblanked(term)) return word.find(term) != std::string_view::npos;
  const std::string_view shorter = word.size() < term.size() ? word : term;
  const std::string_view longer = word.size() < term.size() ? term : word;
  return shorter.size() >= kShortestStem && longer.size() - shorter.size() <= kLongestEnding &&
         longer.starts_with(shorter);
}

}  // namespace tq::fts
