// The per-thread state around a recall: timings, the ranking-off switch and
// the rerank exchange, each in thread-local storage.
#include <variant>

#include "engine/recall_types.h"

namespace tq::engine {
namespace {

// First alternative of the variant, so every thread starts switched off. One variant rather than
// separate flags means a thread can never record and replay at once.
struct ExchangeOff {};
using Exchange = std::variant<ExchangeOff, std::vector<RerankRequest>, std::vector<RerankReplay>>;

thread_local RecallTimings t_timings;
thread_local bool t_ranking_off = false;
thread_local Exchange t_exchange;

}  // namespace

void recall_scratch_reset(uint64_t lead_value) {
  t_timings = RecallTimings{};
  t_timings.lead_value = lead_value;
}
RecallTimings recall_scratch_take() { return t_timings; }
RecallTimings& recall_timings() { return t_timings; }

// Pass the returned value to restore_ranking_off. When an outer caller has already set the switch,
// the inner one then puts back true instead of clearing it early.
bool set_ranking_off() {
  const bool previous = t_ranking_off;
  t_ranking_off = true;
  return previous;
}
void restore_ranking_off(bool previous) { t_ranking_off = previous; }
bool ranking_off() { return t_ranking_off; }

void rerank_exchange_record() { t_exchange = std::vector<RerankRequest>{}; }

std::vector<RerankRequest> rerank_exchange_take() {
  std::vector<RerankRequest> out;
  if (auto* recorded = std::get_if<std::vector<RerankRequest>>(&t_exchange)) out = std::move(*recorded);
  // Ends whichever mode was active, so a take during replay returns an empty list and also drops
  // the replay entries still left.
  t_exchange = ExchangeOff{};
  return out;
}

void rerank_exchange_replay(std::vector<RerankReplay> entries) { t_exchange = std::move(entries); }

bool rerank_exchange_recording() { return std::holds_alternative<std::vector<RerankRequest>>(t_exchange); }

ranking::RerankExchangeAnswer rerank_exchange_lookup(const std::string& query,
                                                     const std::vector<std::string>& passages) {
  using Kind = ranking::RerankExchangeAnswer::Kind;
  if (auto* recorded = std::get_if<std::vector<RerankRequest>>(&t_exchange)) {
    recorded->push_back(RerankRequest{query, passages});
    return ranking::RerankExchangeAnswer{Kind::Recorded, std::vector<float>{}};
  }
  if (auto* replay = std::get_if<std::vector<RerankReplay>>(&t_exchange)) {
    // Each entry answers one lookup and is then removed by moving the last one into its place.
    // With entries A, B, C, a match on A leaves C, B.
    for (size_t i = 0; i < replay->size(); ++i) {
      RerankReplay& entry = (*replay)[i];
      if (entry.query != query || entry.passages != passages) continue;
      ranking::RerankExchangeAnswer answer{Kind::Replayed, std::move(entry.result)};
      // Skipped for the last entry, which would otherwise be move-assigned to itself.
      if (i + 1 != replay->size()) entry = std::move(replay->back());
      replay->pop_back();
      return answer;
    }
  }
  // A replay without a matching entry gets the same answer as an exchange that is off.
  return ranking::RerankExchangeAnswer{Kind::NotActive, std::vector<float>{}};
}

void rerank_exchange_clear() { t_exchange = ExchangeOff{}; }

}  // namespace tq::engine
