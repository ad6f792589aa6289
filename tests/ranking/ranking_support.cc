/*
 * Supplies the ranking and reasoning tests with a store, a reranker and a completion backend whose
 * answers the test decides. Memories live in one ordered map: adding fills it, candidates are
 * copied out of it, and both the ranking calls and the reasoning hold read from it. A hold refers
 * back to its store and must not outlive it. The reranker and the backend record what they are
 * asked before they answer, so failed calls leave a trace too. Process-wide settings are put in
 * place by a global's constructor, before any test runs.
 */
#include "common/temp_dir.h"
#include "ranking_support.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/time.h"
#include "ranking/text_units.h"

namespace tq::test {

namespace {

// llama.cpp small and quiet; reasoning.log in a private folder. One
// thread each: on the tiny models a second thread mostly waits at
// llama.cpp's barriers (a grammar test took 20 CPU-s on two threads, 12
// on one).
struct Environment {
  // The last argument of 1 overwrites values inherited from the shell, so a developer's own thread
  // counts or data folder do not reach the tests.
  Environment() {
    ::setenv("TAVELQUORN_REASONING_THREADS", "1", 1);
    ::setenv("TAVELQUORN_REASONING_GPU", "off", 1);
    ::setenv("TAVELQUORN_EMBED_THREADS", "1", 1);
    static const std::string data = make_temp_dir("xdg").string();
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  }
};
// Exists for its constructor alone, which runs during static initialisation and so ahead of main.
const Environment g_environment;

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added blank ends the last word; without it, text that stops on a letter would lose that
  // word.
  for (char c : ranking::lower_full(text) + " ") {
    // The cast is needed because isalnum is undefined for negative values, which bytes outside
    // ASCII have where char is signed.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

class FixtureHold : public reasoning::ReasoningStoreHold {
 public:
  explicit FixtureHold(FixtureStore& store) : store_(store) {}
  EngineResult<std::optional<ranking::MemoryObject>> load_object(const ObjectKey& key) override {
    return store_.load_object(key);
  }
  void note_access(const std::vector<ObjectKey>& keys) override {
    // Keys are appended in call order with repeats kept, so a test can check how often a memory
    // was noted.
    store_.accessed.insert(store_.accessed.end(), keys.begin(), keys.end());
  }
  EngineResult<std::vector<ranking::RecallCandidate>> recall_plain(const std::string& query,
                                                                  const std::vector<float>&) override {
    // Answers are looked up by the exact query text and the vector is ignored. A phrasing without
    // an entry finds nothing, which is an empty list and not an error.
    auto found = store_.recall_answers.find(query);
    if (found == store_.recall_answers.end()) return std::vector<ranking::RecallCandidate>{};
    return found->second;
  }

 private:
  FixtureStore& store_;
};

}  // namespace

// The number goes into the time part and the random part is fixed, so the same n gives the same
// key again and a memory's creation time follows its key.
ObjectKey key_n(uint32_t n) {
  const std::array<uint8_t, 10> random{};
  return ObjectKey::from_parts(1700000000000ull + n, random);
}

// The random bytes differ from those of key_n, so a partition can never equal a memory key,
// whatever the numbers.
ObjectKey partition_n(uint32_t n) {
  std::array<uint8_t, 10> random{};
  random.fill(7);
  return ObjectKey::from_parts(1600000000000ull + n, random);
}

std::string tiny_model(const char* file) { return std::string(TQ_TEST_MODELS_DIR) + "/" + file; }

std::filesystem::path make_temp_dir(std::string_view tag) { return tq::testing::process_temp_dir("tq-ranking", tag); }

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Depends on the environment set up above; with the variable unset, getenv would return null and
// building a path from that is undefined.
std::filesystem::path reasoning_log_path() {
  return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "tavelquorn" / "logs" / "reasoning.log";
}

// The returned reference stays valid while the entry is in the map, so callers set further fields
// such as deleted through it. Adding a key again renews the fields assigned here and leaves the
// others, including the group, as they were.
ranking::MemoryObject& FixtureStore::add(const ObjectKey& key, std::string text, ObjectKey partition) {
  FixtureMemory& memory = memories[key];
  memory.object.key = key;
  memory.object.created_unix_ms = key.unix_ms();
  memory.object.text = std::move(text);
  memory.object.partition_id = partition;
  memory.object.partition_name = partition.is_nil() ? "unsorted" : "other";
  return memory.object;
}

// Needs at least as many parts as keys. The full view is built first and copied to each piece, so
// asking for the detail of any one piece gives the whole memory.
void FixtureStore::add_split(const std::vector<ObjectKey>& keys, const std::vector<std::string>& parts,
                             ObjectKey partition) {
  ranking::MemoryGroupView view;
  view.piece_keys = keys;
  for (const std::string& part : parts) view.parts.push_back({part, std::nullopt});
  for (size_t i = 0; i < keys.size(); ++i) {
    add(keys[i], parts[i], partition).piece = ranking::PiecePosition{static_cast<uint32_t>(i),
                                                                      static_cast<uint32_t>(keys.size())};
    memories[keys[i]].group = view;
  }
}

ranking::RecallCandidate FixtureStore::candidate(const ObjectKey& key, float distance) const {
  // An unknown key throws out_of_range here. What is returned is a snapshot: later changes to the
  // memory do not show in it.
  const ranking::MemoryObject& m = memories.at(key).object;
  ranking::RecallCandidate c;
  c.text = m.text;
  c.tags = m.tags;
  c.edges = m.edges;
  c.partition_name = m.partition_name;
  c.provenance = m.provenance;
  c.key = key;
  c.created_unix_ms = m.created_unix_ms;
  c.partition_id = m.partition_id;
  c.piece = m.piece;
  c.distance = distance;
  c.injection_flagged = m.injection_flagged;
  return c;
}

std::optional<ObjectKey> FixtureStore::memory_key_before(const ObjectKey& key) const {
  // lower_bound finds the first key not below the given one, so the entry before it is strictly
  // smaller, even if the key itself is not stored. Deleted memories and other partitions are not
  // skipped; the caller has to sort them out.
  auto it = memories.lower_bound(key);
  if (it == memories.begin()) return std::nullopt;
  return std::prev(it)->first;
}

std::optional<ObjectKey> FixtureStore::memory_key_after(const ObjectKey& key) const {
  auto it = memories.upper_bound(key);
  if (it == memories.end()) return std::nullopt;
  return it->first;
}

// An empty result has several causes: the key is unknown, the memory is deleted, or it is whole
// and has no group.
EngineResult<std::optional<ranking::MemoryGroupView>> FixtureStore::object_detail(const ObjectKey& key) const {
  if (failing_key == key) return make_err(EngineError::corrupt("record of " + key.to_string() + " is damaged"));
  auto it = memories.find(key);
  if (it == memories.end() || it->second.object.deleted) return std::optional<ranking::MemoryGroupView>();
  return it->second.group;
}

std::optional<ObjectKey> FixtureStore::partition_of_key(const ObjectKey& key) const {
  auto it = memories.find(key);
  if (it == memories.end() || it->second.object.deleted) return std::nullopt;
  return it->second.object.partition_id;
}

EngineResult<std::optional<ranking::MemoryObject>> FixtureStore::load_object(const ObjectKey& key) const {
  if (failing_key == key) return make_err(EngineError::corrupt("record of " + key.to_string() + " is damaged"));
  auto it = memories.find(key);
  // Unlike the detail lookup, this also returns deleted memories with their flag set, so a caller
  // has to check it.
  if (it == memories.end()) return std::optional<ranking::MemoryObject>();
  return std::optional<ranking::MemoryObject>(it->second.object);
}

std::unique_ptr<reasoning::ReasoningStoreHold> FixtureStore::hold() {
  ++holds;
  return std::make_unique<FixtureHold>(*this);
}

std::optional<std::vector<float>> FixtureStore::embed_query(const std::string& text) {
  if (unembeddable.count(text)) return std::nullopt;
  // The same one-element vector serves any text, since the fixture's recall goes by the phrasing
  // and never reads it.
  return std::vector<float>{1.0f};
}

reasoning::ObjectDate FixtureStore::source_date_of(const std::vector<std::string>&, const std::string&,
                                                   uint64_t created_unix_ms) {
  return {base::format_rfc3339_ms(created_unix_ms), "indexed"};
}

float word_overlap(const std::string& query, const std::string& passage) {
  std::vector<std::string> q = words_of(query);
  std::sort(q.begin(), q.end());
  // unique removes just adjacent repeats, hence the sort before it. "the key the" against "the
  // key" therefore scores 2, not 3.
  q.erase(std::unique(q.begin(), q.end()), q.end());
  const std::vector<std::string> p = words_of(passage);
  float score = 0;
  for (const std::string& word : q) score += std::find(p.begin(), p.end(), word) != p.end() ? 1.0f : 0.0f;
  return score;
}

Result<std::vector<float>, std::string> StubReranker::score(const std::string& query,
                                                             const std::vector<std::string>& passages) {
  ++score_calls;
  scored_passages = passages;
  if (failure) return make_err(*failure);
  std::vector<float> scores;
  for (const std::string& passage : passages) scores.push_back(scorer ? scorer(query, passage) : 0.0f);
  // Cuts the list after scoring, so a caller sees a successful answer of the wrong length.
  if (one_score_short && !scores.empty()) scores.pop_back();
  return scores;
}

bool StubReranker::fits(const std::string& query, const std::string& passage) {
  ++fits_calls;
  // The limit is inclusive: a query of 10 characters and a passage of 20 fit a window of 30 but
  // not one of 29.
  return ranking::char_count(query) + ranking::char_count(passage) <= window;
}

std::optional<std::pair<uint64_t, uint32_t>> StubReranker::pair_tokens(const std::string& query,
                                                                       const std::string& passage) {
  ++pair_calls;
  if (!counts_tokens) return std::nullopt;
  // Capped before the narrowing cast, since a window of 2^32 would otherwise come out as 0.
  const uint64_t shown_window = std::min<uint64_t>(window, UINT32_MAX);
  return std::make_pair(ranking::char_count(query) + ranking::char_count(passage), static_cast<uint32_t>(shown_window));
}

ScriptedBackend& ScriptedBackend::then(std::string text) {
  script.push_back(Reply{std::move(text), {}, {}});
  return *this;
}

ScriptedBackend& ScriptedBackend::then_error(models::CompletionError error) {
  script.push_back(Reply{std::nullopt, std::move(error), {}});
  return *this;
}

Result<std::string, models::CompletionError> ScriptedBackend::complete(const std::string& prompt,
                                                                       const std::optional<std::string>& grammar) {
  prompts.push_back(prompt);
  // A missing grammar is stored as an empty string, so prompts and grammars stay index for index
  // in step.
  grammars.push_back(grammar.value_or(""));
  if (script.empty()) return make_err(models::CompletionError::generation("the script ran out"));
  Reply reply = std::move(script.front());
  // The reply leaves the script before its hook runs, so the hook may add further replies.
  script.pop_front();
  if (reply.before) reply.before();
  // Checked after the hook, which lets a hook raise the flag and play a cancellation in the middle
  // of a call. The reply is used up even then.
  if (cancel && cancel->load()) return make_err(models::CompletionError::cancelled());
  if (!reply.text) return make_err(reply.error);
  return *reply.text;
}

std::optional<uint64_t> ScriptedBackend::count_prompt_tokens(const std::string& text) {
  if (counter) return counter(text);
  return std::nullopt;
}

Result<bool, models::CompletionError> ScriptedBackend::groundedness_fast(
    const std::string&, const std::string&, const std::vector<std::pair<ObjectKey, std::string>>&) {
  ++groundedness_calls;
  return grounded;
}

namespace {
std::string ids_json(const std::vector<ObjectKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", \"" : "\"") + keys[i].to_string() + "\"";
  return out + "]";
}
}  // namespace

// Texts are inserted as given, so quotes or backslashes in them must already be escaped for the
// result to parse.
std::string answer_json(const std::string& answer, const std::vector<ObjectKey>& cited, const std::string& reasoning) {
  return "{\"reasoning\": \"" + reasoning + "\", \"action\": \"answer\", \"answer\": \"" + answer +
         "\", \"cited\": " + ids_json(cited) + "}";
}

std::string abstain_json(const std::string& reasoning) {
  return "{\"reasoning\": \"" + reasoning + "\", \"action\": \"abstain\"}";
}

// The id is a plain string and not a key, so a test can also pass one that names no memory.
std::string expand_json(const std::string& id, const std::string& reasoning) {
  return "{\"reasoning\": \"" + reasoning + "\", \"action\": \"expand\", \"id\": \"" + id + "\"}";
}

std::string conflict_json(const std::vector<ObjectKey>& cited, const std::string& summary,
                          const std::string& reasoning) {
  return "{\"reasoning\": \"" + reasoning + "\", \"action\": \"conflict\", \"cited\": " + ids_json(cited) +
         ", \"summary\": \"" + summary + "\"}";
}

}  // namespace tq::test
