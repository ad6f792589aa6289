// The prompt hook's report: for each store (a developer's documentation with
// a person's notes, the notes alone, a developer's own notes, a German, a
// French team's and a Chinese store of notes, a few thousand manual
// paragraphs with every set of notes, and 10,000 memories of them) and the
// prompts a person types (tests/clients/hook_corpus.h), the questions that
// got their note, the questions that got another memory (beside it or
// instead), the instructions that got anything and the two-word prompts
// naming alternatives that got anything, for the hook run as Claude Code
// runs it (the plugin's hooks.json command through /bin/sh, against the
// real daemon on the GloVe demo embedder) and for plain SQLite FTS5 with
// bm25 and one fixed threshold on the same texts (a prompt's hits scoring
// at least the threshold are added, three at most). Also the hook's median
// and slowest run against its 5-second limit, the daemon's count of a
// prompt's words, an English one on a store of 500,000 memories and one of
// 2,000 kanji on 50,000 Japanese memories, beside the word search of the
// same prompt, and the reading of a crafted megabyte prompt beside one
// tokenizing pass over it. Prints the machine it ran on. Run by hand; not
// in CI.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "client_config/claude_code_plugin.h"
#include "client_config/client_paths.h"
#include "client_config/entry_store.h"
#include "common/file_contents.h"
#include "common/machine.h"
#include "common/run_program.h"
#include "common/zipf_words.h"
#include "daemon_process.h"
#include "fts/fts_index.h"
#include "fts/prompt_terms.h"
#include "fts/tokenizer.h"
#include "hook_corpus.h"
#include "remember_texts.h"
#include "quality/fts5_baseline.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
namespace corpus = testing::hook_corpus;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The baseline's threshold on bm25 (negated, larger better). Of 2 to 8,
// a lower one adds memories to most instructions in the developer's store
// and a higher one finds hardly a note in the small store; 6 lies between.
// TQ_BENCH_FTS5_THRESHOLD tries another.
constexpr double kFts5Threshold = 6.0;
double fts5_threshold() {
  const char* set = std::getenv("TQ_BENCH_FTS5_THRESHOLD");
  return set && *set ? std::atof(set) : kFts5Threshold;
}
constexpr size_t kMostAdded = 3;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "prompt hook bench: %s\n", what.c_str());
  std::exit(1);
}

struct Tally {
  size_t found = 0;      // questions that got their note
  size_t wrong = 0;      // questions that got another memory (as well)
  size_t noisy = 0;      // instructions that got anything
  size_t torn = 0;       // prompts naming alternatives that got anything
  std::vector<double> runs_ms;  // of the hook

  void ran(double ms) { runs_ms.push_back(ms); }
  double slowest_ms() const { return runs_ms.empty() ? 0.0 : *std::ranges::max_element(runs_ms); }
  double median_ms() const {
    if (runs_ms.empty()) return 0.0;
    std::vector<double> sorted = runs_ms;
    std::ranges::sort(sorted);
    return sorted[sorted.size() / 2];
  }
};

class Store {
 public:
  explicit Store(const std::vector<std::string>& texts) : texts_(texts) {
    const char* model = std::getenv("TQ_DEMO_EMBEDDER");
    sandbox_.env()["TAVELQUORN_MODEL_PATH"] = model && *model ? model : TQ_DEMO_EMBEDDER_DEFAULT;
    const fs::path stdio = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_stdio");
    client_config::ClientEnv env;
    env.home = sandbox_.root() / "home";
    std::optional<client_config::ClientPaths> paths = client_config::ClientPaths::discover(stdio, env);
    if (!paths) fail("no plugin written");
    // Set up for the sandbox's store, as setup run for it writes the plugin:
    // the hook serves the store the plugin's entry names.
    paths->entry_store =
        client_config::EntryStore::of(sandbox_.data_dir(), *env.home / ".local" / "share" / "TavelQuorn" / "data");
    if (!client_config::write_claude_code_plugin(*paths, std::nullopt).ok()) fail("no plugin written");
    const json hooks = json::parse(testing::file_text(paths->skill_dir() / "hooks" / "hooks.json"));
    command_ = hooks["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"].get<std::string>();
    daemon_.emplace(sandbox_);
    if (!daemon_->wait_until_listening()) fail("the daemon did not start");
    if (const std::optional<std::string> failed = corpus::remember_all(sandbox_, texts_)) fail(*failed);
  }

  // The memories the hook added, and how long it took.
  std::vector<std::string> hook(const std::string& prompt, double& ms) {
    static int runs = 0;
    const fs::path in = sandbox_.root() / ("hook-" + std::to_string(++runs) + ".json");
    std::ofstream(in, std::ios::binary) << json{{"cwd", "/"}, {"hook_event_name", "UserPromptSubmit"},
                                                {"prompt", prompt}}.dump();
    const auto started = Clock::now();
    const testing::ProgramRun run = testing::run_program("/bin/sh", {"-c", command_}, 1 << 20,
                                                         sandbox_.env_list(), in);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::vector<std::string> added;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("- ")) added.push_back(line.substr(2));
    }
    return added;
  }

 private:
  std::vector<std::string> texts_;
  daemon::testing::DaemonSandbox sandbox_;
  std::optional<daemon::testing::DaemonProcess> daemon_;
  std::string command_;
};

// Whether a hook line shows `text` (the hook cuts long memories short).
bool shows(const std::string& line, const std::string& text) {
  const std::string start = text.substr(0, std::min<size_t>(text.size(), 60));
  return line.rfind(start, 0) == 0;
}

void report(const char* name, const std::vector<std::string>& documentation,
            const std::vector<const corpus::Notes*>& stored) {
  std::vector<std::string> texts = documentation;
  size_t notes = 0;
  for (const corpus::Notes* set : stored) {
    texts.insert(texts.end(), set->notes.begin(), set->notes.end());
    notes += set->notes.size();
  }

  auto fts5 = bench::quality::Fts5Baseline::create();
  if (!fts5.ok()) fail(fts5.error().message);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!fts5.value().add(static_cast<uint32_t>(i), texts[i]).ok()) fail("FTS5 insert failed");
  }
  const auto fts5_added = [&](const std::string& prompt) {
    std::vector<size_t> added;
    auto hits = fts5.value().scored_search(prompt, kMostAdded, bench::quality::Fts5Baseline::Words::kDistinct);
    if (!hits.ok()) fail(hits.error().message);
    for (const auto& [id, score] : hits.value()) {
      if (score >= fts5_threshold()) added.push_back(id);
    }
    return added;
  };

  Store store(texts);
  Tally hook, baseline;
  size_t questions = 0, instructions = 0;
  size_t first_note = documentation.size();
  for (const corpus::Notes* set : stored) {
    for (const corpus::Question& q : set->questions) {
      ++questions;
      double ms = 0;
      const std::vector<std::string> added = store.hook(q.prompt, ms);
      hook.ran(ms);
      const std::string& note = set->notes[q.note];
      const auto is_note = [&](const std::string& line) { return shows(line, note); };
      if (std::ranges::any_of(added, is_note)) ++hook.found;
      if (!std::ranges::all_of(added, is_note)) ++hook.wrong;
      const std::vector<size_t> words = fts5_added(q.prompt);
      const auto is_note_id = [&](size_t id) { return id == first_note + q.note; };
      if (std::ranges::any_of(words, is_note_id)) ++baseline.found;
      if (!std::ranges::all_of(words, is_note_id)) ++baseline.wrong;
    }
    for (const std::string& prompt : set->instructions) {
      ++instructions;
      double ms = 0;
      if (!store.hook(prompt, ms).empty()) ++hook.noisy;
      hook.ran(ms);
      if (!fts5_added(prompt).empty()) ++baseline.noisy;
    }
    first_note += set->notes.size();
  }
  for (const std::string& prompt : corpus::alternatives()) {
    double ms = 0;
    if (!store.hook(prompt, ms).empty()) ++hook.torn;
    hook.ran(ms);
    if (!fts5_added(prompt).empty()) ++baseline.torn;
  }
  const size_t alternatives = corpus::alternatives().size();
  std::printf("%s (%zu memories: %zu of documentation, %zu notes)\n", name, texts.size(), documentation.size(),
              notes);
  const std::string fts5_name = "FTS5 bm25 >= " + std::to_string(fts5_threshold()).substr(0, 4);
  for (const auto& [who, t] : {std::pair<const char*, const Tally&>{"hook", hook}, {fts5_name.c_str(), baseline}}) {
    std::printf("  %-16s questions with their note %2zu of %zu, with something else %2zu; instructions with "
                "anything %2zu of %zu; alternatives with anything %2zu of %zu\n",
                who, t.found, questions, t.wrong, t.noisy, instructions, t.torn, alternatives);
  }
  std::printf("  hook's runs: p50 %.0f ms, slowest %.0f ms of %zu (limit 5000 ms); %s\n", hook.median_ms(),
              hook.slowest_ms(), hook.runs_ms.size(), bench::machine_summary().c_str());
  std::fflush(stdout);
}

// How long `run` took, in milliseconds.
template <typename Run>
double timed(const Run& run) {
  const auto started = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// A made-up Japanese memory: the Zipf words spelled in two kanji each,
// joined by particles into sentences of eight words, and now and then a
// Latin name inside a sentence.
std::string kanji_word(uint64_t id) {
  std::string word;
  for (int i = 0; i < 2; ++i) {
    base::append_utf8(word, static_cast<char32_t>(0x4E00 + id % 4000));
    id /= 4000;
  }
  return word;
}

std::string japanese_memory_text(uint64_t n) {
  static const char* const kParticles[] = {"の", "は", "を", "に", "で", "と", "が"};
  std::mt19937_64 rng(n * 0x9E3779B97F4A7C15ull + 5);
  std::string text;
  for (int i = 0; i < 24; ++i) {
    text += kanji_word(bench::zipf().draw(rng));
    if (i % 8 == 7) {
      text += "。";
    } else if (i == 3 && n % 10 == 0) {
      text += "Keycloakを";
    } else {
      text += kParticles[rng() % 7];
    }
  }
  return text;
}

// What the daemon's count of a prompt's words costs on a large store, under
// the store's lock within the hook's 450 ms budget, beside its floors: the
// word leg's own BM25 search of the same prompt on the same index, and for
// terms found inside words, one look through every memory's text for one of
// them, which any count by containment pays at least.
void word_count_cost(const char* store, uint64_t memories, std::string (*text_of)(uint64_t), const char* what,
                     const std::string& prompt) {
  fts::FtsIndex index(false);
  fts::FtsIndex::Batch batch = index.batch();
  std::vector<std::string> texts;
  for (uint64_t n = 0; n < memories; ++n) {
    uint8_t bytes[16] = {};
    for (int b = 0; b < 8; ++b) bytes[15 - b] = static_cast<uint8_t>((n + 1) >> (8 * b));
    texts.push_back(text_of(n));
    batch.add(ObjectKey::from_bytes(bytes), texts.back());
  }
  index.append(batch);
  const std::vector<std::string> terms = fts::prompt_terms(prompt);
  const auto inside = std::ranges::find_if(terms, [](const std::string& t) { return fts::held_inside_words(t); });
  double reading = 1e9, counting = 1e9, searching = 1e9, looking = 1e9;
  size_t holding = 0;
  for (int round = 0; round < 3; ++round) {
    reading = std::min(reading, timed([&] { (void)fts::prompt_terms(prompt); }));
    counting = std::min(counting, timed([&] { (void)index.word_counts(terms); }));
    searching = std::min(searching, timed([&] { (void)index.search(prompt, false); }));
    if (inside != terms.end()) {
      looking = std::min(looking, timed([&] {
                           holding = static_cast<size_t>(std::ranges::count_if(texts, [&](const std::string& text) {
                             return text.find(*inside) != std::string::npos;
                           }));
                         }));
    }
  }
  std::printf("word counts of %s (%zu terms) over %llu %s (%zu distinct words): reading %.1f ms, counting %.1f ms; "
              "floors: the BM25 search of the same prompt %.1f ms",
              what, terms.size(), static_cast<unsigned long long>(memories), store, index.term_count(), reading,
              counting, searching);
  if (inside != terms.end()) {
    std::printf(", one look through every text for one term %.1f ms (%zu hold it)", looking, holding);
  }
  std::printf("; the hook's recall budget 450 ms\n");
  std::fflush(stdout);
}

// Reading a crafted prompt of a megabyte (a word that weighs nothing and a
// contraction, repeated), beside one tokenizing pass over the whole text,
// which a reading of every word would pay at least.
void crafted_prompt_cost() {
  std::string prompt;
  while (prompt.size() < (1u << 20)) prompt += "didn't zz ";
  double reading = 1e9, tokenizing = 1e9;
  for (int round = 0; round < 3; ++round) {
    reading = std::min(reading, timed([&] { (void)fts::read_prompt(prompt); }));
    tokenizing = std::min(tokenizing, timed([&] { (void)fts::fts_tokenize(prompt); }));
  }
  std::printf("reading a crafted 1 MB prompt (\"didn't zz \" repeated): %.2f ms, by its start; one tokenizing pass over "
              "the whole of it, what a reading of every word pays at least, %.1f ms\n",
              reading, tokenizing);
  std::fflush(stdout);
}

}  // namespace
}  // namespace tq

int main() {
  tq::bench::print_machine();
  namespace corpus = tq::testing::hook_corpus;
  tq::report("developer's store", corpus::documentation_paragraphs(400), {&corpus::household()});
  tq::report("notes alone", {}, {&corpus::household()});
  tq::report("a developer's own notes", {}, {&corpus::developer()});
  tq::report("German notes", {}, {&corpus::german()});
  tq::report("a team's French notes", {}, {&corpus::french()});
  tq::report("Chinese notes", {}, {&corpus::chinese()});
  const std::vector<const corpus::Notes*> every_set = {&corpus::household(), &corpus::developer(), &corpus::german(),
                                                       &corpus::french(), &corpus::chinese()};
  size_t notes = 0;
  for (const corpus::Notes* set : every_set) notes += set->notes.size();
  tq::report("a few thousand memories", corpus::manual_paragraphs(3000), every_set);
  tq::report("10,000 memories", corpus::manual_paragraphs(10'000 - notes), every_set);
  tq::crafted_prompt_cost();
  std::string english = "where did I put the";
  for (uint64_t q = 0; q < 4; ++q) english += " " + tq::bench::zipf_query_text(q);
  english += " 確定申告の書類";
  std::string kanji;
  std::mt19937_64 rng(11);
  while (kanji.size() < 3 * 2000) kanji += tq::kanji_word(tq::bench::zipf().draw(rng));
  tq::word_count_cost("memories", 500'000, tq::bench::zipf_memory_text, "an English prompt", english);
  tq::word_count_cost("Japanese memories", 50'000, tq::japanese_memory_text, "a prompt of 2,000 kanji", kanji);
  tq::word_count_cost("memories", 500'000, tq::bench::zipf_memory_text, "a prompt of 2,000 kanji", kanji);
  tq::bench::print_machine();
  return 0;
}
