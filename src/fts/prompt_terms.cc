#include "fts/prompt_terms.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <span>
#include <tuple>

#include "base/text.h"
#include "fts/base_verbs.h"
#include "fts/function_words.h"
#include "fts/tokenizer.h"

namespace tq::fts {
namespace {

// The words of asking an assistant that the collection's English list
// (function_words.h) lacks: its asking, answering and politeness words.
constexpr std::string_view kEnglishAskingWords[] = {
    "above", "again", "anything", "ever", "every", "few", "find", "give", "help", "hey", "hi", "just",
    "know", "need", "no", "nor", "not", "off", "often", "ok", "okay", "once", "one", "ours", "own", "please",
    "really", "remind", "say", "show", "so", "tell", "thank", "thanks", "thing", "until", "us", "want",
    "when", "whom", "why", "will", "yes", "yours",
};
// Those the collection's French and German lists lack: when, how, how
// much, why, thanks, can, must.
constexpr std::string_view kFrenchAskingWords[] = {"quand", "comment", "combien", "pourquoi", "merci", "peux", "peut",
                                                   "dois",  "doit",    "faut",    "stp",      "svp"};
constexpr std::string_view kGermanAskingWords[] = {"bitte", "danke"};
// The verbs and answers of the instructions a person gives an assistant at
// work ("try again", "rename the variable", "looks good"), which weigh
// nothing either; a prompt that opens with one, or in English as any
// imperative does (base_verbs.h: regenerate the lock file), tells the
// assistant what to do with the session's own material.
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
// nothing, as do the collection's words written with kanji (特に, その後);
// these are the asking and instructing words it lacks, as the kanji part
// they leave once the hiragana around them is cut away (教えて, 下さい).
constexpr std::string_view kJapanesePromptWords[] = {
    "何", "何時", "何処", "何故", "誰", "私", "僕", "俺", "教", "下", "良", "今", "方",
    // instructing: erase, fix, see, make, write, read, send, add, delete,
    // change, check, run, update, explain, continue, stop, once more
    "消", "直", "見", "作", "書", "読", "送", "追加", "削除", "修正", "変更", "確認", "実行", "更新", "説明",
    "続", "止", "一度",
};
// Chinese particles and asking words, cut out of a run wherever they stand,
// the longer first. The collection's Chinese words are single letters that
// content words also hold (年, 会, 时), so one comes off only at either
// edge of a part, and the letter pairs holding one weigh nothing.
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

// A prompt is read as far as its first this many terms, every word read
// counted whether it weighs or not and however often it repeats: a pasted
// page by its start, so that neither the hook nor the store's count of the
// terms has more to do for a longer one.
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
  static const std::vector<std::string> stems = sorted_stems(kEnglishAskingWords);
  return std::binary_search(stems.begin(), stems.end(), stem_token(token));
}

bool instructing_word(std::string_view token) {
  static const std::vector<std::string> stems = sorted_stems(kEnglishInstructingWords);
  return std::binary_search(stems.begin(), stems.end(), stem_token(token));
}

// The lower-cased ASCII words of `prompt` that end in n before an
// apostrophe and a final t (didn't, don’t, won't): pieces of a
// contraction, not words. Each once, ascending.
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
  std::sort(heads.begin(), heads.end());
  heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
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

// The text of letters[first, end) of `token`.
std::string_view letters_text(std::string_view token, const std::vector<Letter>& letters, size_t first, size_t end) {
  return token.substr(letters[first].at, letters[end - 1].at + letters[end - 1].length - letters[first].at);
}

// The function words of the collection written without blanks (the
// Chinese, Thai and Burmese lists' words), ascending, and the kanji or
// katakana part each Japanese word of it leaves once its hiragana is cut
// away (特に: 特, その後: 後), ascending.
struct UnblankedFunctionWords {
  std::vector<std::string_view> words;
  std::vector<std::string> japanese_parts;
};

const UnblankedFunctionWords& unblanked_function_words() {
  static const UnblankedFunctionWords all = [] {
    UnblankedFunctionWords found;
    for (const FunctionWordList& list : function_word_lists()) {
      for (const std::string_view word : list.words) {
        if (!held_inside_words(word)) continue;
        const std::vector<Letter> letters = letters_of(word);
        const bool kana = std::ranges::any_of(letters, [](const Letter& l) { return l.script == Script::kHiragana; });
        if (!kana) {
          found.words.push_back(word);
          continue;
        }
        // Its one stretch of letters that are not hiragana, if it has one.
        size_t first = letters.size(), end = 0, stretches = 0;
        for (size_t i = 0; i < letters.size(); ++i) {
          if (letters[i].script == Script::kHiragana) continue;
          if (i == 0 || letters[i - 1].script == Script::kHiragana) ++stretches;
          first = std::min(first, i);
          end = i + 1;
        }
        if (stretches == 1) {
          found.japanese_parts.emplace_back(letters_text(word, letters, first, end));
        }
      }
    }
    std::sort(found.words.begin(), found.words.end());
    found.words.erase(std::unique(found.words.begin(), found.words.end()), found.words.end());
    std::sort(found.japanese_parts.begin(), found.japanese_parts.end());
    return found;
  }();
  return all;
}

// The languages a prompt is written in, as far as its words tell: those of
// the collection's lists that hold the most of its words (asking words the
// English list lacks counted with it). A word weighs nothing when one of
// those lists holds it; the lists of other languages are not asked, since
// one language's function word is another's content word (the Dutch door,
// the German will, the French son).
class PromptLanguages {
 public:
  explicit PromptLanguages(const std::vector<std::string_view>& words) {
    const std::span<const FunctionWordList> lists = function_word_lists();
    std::vector<size_t> held(lists.size(), 0);
    size_t most = 0;
    for (size_t l = 0; l < lists.size(); ++l) {
      for (const std::string_view word : words) held[l] += holds(lists[l], word);
      most = std::max(most, held[l]);
    }
    for (size_t l = 0; most > 0 && l < lists.size(); ++l) {
      if (held[l] == most) languages_.push_back(&lists[l]);
    }
  }

  // Whether the prompt may be English: its words say so, or say nothing.
  bool may_be_english() const {
    return languages_.empty() ||
           std::ranges::any_of(languages_, [](const FunctionWordList* l) { return l->language == "eng"; });
  }

  bool function_word(std::string_view word) const {
    if (is_stop_word(word)) return true;
    return std::ranges::any_of(languages_, [&](const FunctionWordList* l) { return holds(*l, word); });
  }

 private:
  // The list's word, or one of the asking words its language's list lacks.
  static bool holds(const FunctionWordList& list, std::string_view word) {
    if (lists_word(list, word)) return true;
    if (list.language == "eng") return asking_word(word) || is_stop_word(word);
    if (list.language == "fra") return listed(kFrenchAskingWords, word);
    if (list.language == "deu") return listed(kGermanAskingWords, word);
    return false;
  }

  std::vector<const FunctionWordList*> languages_;
};

// The words of one prompt as they are read, and what the words around
// them say of it.
class Reading {
 public:
  // Terms past the bound are not read.
  bool full() const { return terms_read_ >= kMostTerms; }
  void count_read(size_t terms) { terms_read_ += terms; }
  void add(PromptWord word) {
    if (!word.terms.empty()) words_.push_back(std::move(word));
  }
  // A part split off the last word added, a weak match of it.
  void add_part_of_last(std::string part) {
    if (!words_.empty()) words_.back().parts.push_back(std::move(part));
  }
  void mark_about_the_session() { reading_.about_the_session = true; }
  void mark_instruction() {
    reading_.about_the_session = true;
    reading_.instructs = true;
  }
  void mark_alternatives() { reading_.names_alternatives = true; }

  PromptReading finish() && {
    const auto tidy = [](std::vector<std::string>& terms) {
      std::sort(terms.begin(), terms.end());
      terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    };
    for (PromptWord& word : words_) {
      tidy(word.terms);
      tidy(word.parts);
      std::erase_if(word.parts, [&](const std::string& part) { return std::ranges::binary_search(word.terms, part); });
    }
    std::sort(words_.begin(), words_.end(), [](const PromptWord& a, const PromptWord& b) {
      return std::tie(a.terms, a.parts) < std::tie(b.terms, b.parts);
    });
    words_.erase(std::unique(words_.begin(), words_.end(),
                             [](const PromptWord& a, const PromptWord& b) {
                               return a.terms == b.terms && a.parts == b.parts;
                             }),
                 words_.end());
    reading_.words = std::move(words_);
    return std::move(reading_);
  }

 private:
  std::vector<PromptWord> words_;
  size_t terms_read_ = 0;
  PromptReading reading_;
};

// Whether `letter` is one of the collection's function words written
// without blanks.
bool function_letter(std::string_view letter) {
  const std::vector<std::string_view>& words = unblanked_function_words().words;
  return std::binary_search(words.begin(), words.end(), letter);
}

// A content part of a run written without blanks: itself when it is one or
// two letters long, otherwise its pairs of neighbouring letters, as far as
// the bound on the terms read allows. With `function_pairs_weigh_nothing`
// (Chinese, whose function words are single letters that content words
// also hold: 会议, 生日) the pairs holding such a letter are left out,
// unless every pair does.
void add_part(std::string_view token, const std::vector<Letter>& letters, size_t first, size_t end,
              Reading& reading, bool function_pairs_weigh_nothing = false) {
  if (first >= end || reading.full()) return;
  const auto piece = [&](size_t from, size_t to) {
    return std::string(letters_text(token, letters, from, to));
  };
  PromptWord word;
  if (end - first <= 2) {
    word.terms.push_back(piece(first, end));
    reading.count_read(1);
  } else {
    std::vector<std::string> with_function_letters;
    for (size_t i = first; i + 2 <= end && !reading.full(); ++i) {
      std::string pair = piece(i, i + 2);
      reading.count_read(1);
      if (function_pairs_weigh_nothing && (function_letter(piece(i, i + 1)) || function_letter(piece(i + 1, i + 2)))) {
        with_function_letters.push_back(std::move(pair));
      } else {
        word.terms.push_back(std::move(pair));
      }
    }
    if (word.terms.empty()) word.terms = std::move(with_function_letters);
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
// script, less the hiragana ones and the kanji words that ask or join; but
// kanji on both sides of one hiragana letter that is no particle are one
// word written with its kana ending inside it (締め切り, 申し込み), kept
// whole. Latin letters and digits in it are words of their own that the
// tokenizer gives after the run, and are read there.
void add_japanese(std::string_view token, const std::vector<Letter>& letters, Reading& reading) {
  const auto text_of = [&](size_t first, size_t end) {
    return letters_text(token, letters, first, end);
  };
  const std::vector<std::string>& joining = unblanked_function_words().japanese_parts;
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
    } else if (letters[first].script != Script::kOther && !listed(kJapanesePromptWords, part) &&
               !std::binary_search(joining.begin(), joining.end(), part)) {
      add_part(token, letters, first, end, reading);
    }
    first = end;
  }
}

// The longest function word of the collection written without blanks
// that letters[first, end) begins (or, `at_end`, ends) with, in letters; 0
// for none.
size_t function_word_at_edge(std::string_view token, const std::vector<Letter>& letters, size_t first, size_t end,
                             bool at_end) {
  constexpr size_t kLongest = 4;
  const std::vector<std::string_view>& words = unblanked_function_words().words;
  for (size_t n = std::min(kLongest, end - first); n > 0; --n) {
    const size_t from = at_end ? end - n : first;
    const std::string_view text = letters_text(token, letters, from, from + n);
    if (std::binary_search(words.begin(), words.end(), text)) return n;
  }
  return 0;
}

// Any other run: its parts are what is left between the Chinese particles
// and asking words, and between the letters of other scripts in it, each
// less a function word at either edge.
void add_unblanked(std::string_view token, const std::vector<Letter>& letters, Reading& reading) {
  // One function word off each edge: a second is as likely the first
  // letter of a content word (生日是: 生日, not 生).
  const auto add_content = [&](size_t first, size_t end) {
    if (first < end) first += function_word_at_edge(token, letters, first, end, false);
    if (first < end) end -= function_word_at_edge(token, letters, first, end, true);
    add_part(token, letters, first, end, reading, true);
  };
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
    add_content(first, i);
    const size_t cut_end = letters[i].at + cut;
    while (i < letters.size() && letters[i].at < cut_end) ++i;
    first = i;
  }
  add_content(first, letters.size());
}

bool unblanked_letter(const Letter& l) { return l.script != Script::kOther; }

// The word as written after terms[t], or none.
std::string_view next_written(const WrittenTerms& written, size_t t) {
  for (size_t next = t + 1; next < written.terms.size(); ++next) {
    if (!written.parts[next]) return written.terms[next];
  }
  return {};
}

}  // namespace

PromptReading read_prompt(std::string_view prompt) {
  Reading reading;
  const WrittenTerms written = fts_tokenize_written(prompt, kMostTerms);
  const std::vector<std::string> contracted = contraction_heads(prompt.substr(0, written.read));
  // The words that tell the prompt's languages: those written with blanks.
  std::vector<std::string_view> blanked;
  for (size_t t = 0; t < written.terms.size(); ++t) {
    if (!written.parts[t] && !held_inside_words(written.terms[t])) blanked.push_back(written.terms[t]);
  }
  const PromptLanguages languages(blanked);
  bool opening = true;     // no word but courtesy read yet
  bool last_kept = false;  // whether the last word as written was kept, so its parts follow it
  for (size_t t = 0; t < written.terms.size() && !reading.full(); ++t) {
    const std::string& token = written.terms[t];
    if (written.parts[t]) {
      reading.count_read(1);
      if (last_kept && token.size() >= 2 && !languages.function_word(token)) {
        reading.add_part_of_last(stem_token(token));
      }
      continue;
    }
    last_kept = false;
    const std::vector<Letter> letters = letters_of(token);
    const bool kana = std::ranges::any_of(letters, [](const Letter& l) {
      return l.script == Script::kHiragana || l.script == Script::kKatakana;
    });
    const bool unblanked = std::ranges::any_of(letters, unblanked_letter);
    if (kana || unblanked) opening = false;
    if (kana) {
      add_japanese(token, letters, reading);
    } else if (unblanked) {
      add_unblanked(token, letters, reading);
    } else {
      reading.count_read(1);
      if (listed(kEnglishPointing, token)) reading.mark_about_the_session();
      if (listed(kEnglishAlternatives, token)) reading.mark_alternatives();
      const bool instructing = instructing_word(token);
      // Asking an assistant opens with a verb too (remind me, tell me), as
      // does a question (do you know); and another language's word may be
      // an English verb (die).
      const bool opening_verb = opening && !instructing && languages.may_be_english() && !asking_word(token) &&
                                !languages.function_word(token) &&
                                opens_as_imperative(token, next_written(written, t));
      if (opening && (instructing || opening_verb)) reading.mark_instruction();
      opening = opening && listed(kEnglishCourtesy, token);
      if (token.size() >= 2 && !instructing && !languages.function_word(token) &&
          !listed(kContractionPieces, token) && !std::ranges::binary_search(contracted, token)) {
        reading.add(PromptWord{{stem_token(token)}, {}});
        last_kept = true;
      }
    }
  }
  return std::move(reading).finish();
}

std::vector<std::string> prompt_terms(std::string_view prompt) {
  std::set<std::string> terms;
  for (PromptWord& word : read_prompt(prompt).words) {
    terms.insert(word.terms.begin(), word.terms.end());
    terms.insert(word.parts.begin(), word.parts.end());
  }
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
