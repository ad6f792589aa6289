#include "engine/listing_index.h"

#include <algorithm>
#include <functional>
#include <future>

namespace tq::engine {

namespace {

// An entry's distinct tags: a tag written twice still makes one match.
std::vector<const std::string*> distinct_tags(const FilterEntry& entry) {
  std::vector<const std::string*> out;
  for (const std::string& tag : entry.tags)
    if (std::none_of(out.begin(), out.end(), [&](const std::string* seen) { return *seen == tag; }))
      out.push_back(&tag);
  return out;
}

void add_count(std::vector<std::pair<uint32_t, uint64_t>>& counts, uint32_t place, uint64_t more) {
  auto it = std::find_if(counts.begin(), counts.end(), [place](const auto& c) { return c.first == place; });
  if (it == counts.end())
    counts.emplace_back(place, more);
  else
    it->second += more;
}

void bump(std::vector<std::pair<uint32_t, uint64_t>>& counts, uint32_t place, bool adding) {
  if (adding) {
    add_count(counts, place, 1);
    return;
  }
  auto it = std::find_if(counts.begin(), counts.end(), [place](const auto& c) { return c.first == place; });
  if (it != counts.end() && it->second > 0) it->second -= 1;
}

bool all_zero(const std::vector<std::pair<uint32_t, uint64_t>>& counts) {
  return std::all_of(counts.begin(), counts.end(), [](const auto& c) { return c.second == 0; });
}

}  // namespace

size_t ListingIndex::PlaceHash::operator()(const Place& place) const {
  size_t h = ObjectKeyHash{}(place.partition_id);
  const auto mix = [&h](const std::optional<std::string>& text) {
    h = h * 1000003u ^ (text ? std::hash<std::string>{}(*text) + 1 : 0);
  };
  mix(place.connector_id);
  mix(place.branch);
  return h;
}

ListingIndex ListingIndex::build(const FilterIndex& filters) {
  // The ordered keys and the counts each read the filters alone, and at a
  // million memories each takes a good part of a second: they are made side
  // by side.
  std::future<OrderedKeys> ordered = std::async(std::launch::async, [&filters] {
    std::vector<ObjectKey> keys;
    keys.reserve(filters.size());
    for (const auto& [key, entry] : filters) keys.push_back(key);
    return OrderedKeys::of(std::move(keys));
  });
  ListingIndex index;
  BuildMemo memo;
  for (const auto& [key, entry] : filters) index.change(entry, true, &memo);
  index.keys_ = ordered.get();
  return index;
}

void ListingIndex::add(const ObjectKey& key, const FilterEntry& entry) {
  keys_.insert(key);
  change(entry, true);
}

void ListingIndex::remove(const ObjectKey& key, const FilterEntry& entry) {
  keys_.erase(key);
  change(entry, false);
}

uint32_t ListingIndex::place_number(const FilterEntry& entry, BuildMemo* memo) {
  if (memo && memo->place) {
    // Places are never taken out, so a number once given stays its place's.
    const Place& last = places_[*memo->place];
    if (last.partition_id == entry.partition_id && last.connector_id == entry.connector_id &&
        last.branch == entry.branch)
      return *memo->place;
  }
  const uint32_t number = number_of(Place{entry.partition_id, entry.connector_id, entry.branch});
  if (memo) memo->place = number;
  return number;
}

uint32_t ListingIndex::number_of(const Place& place) {
  auto [it, added] = place_numbers_.try_emplace(place, static_cast<uint32_t>(places_.size()));
  if (added) places_.push_back(place);
  return it->second;
}

void ListingIndex::add_counts(const Counter& part) {
  const ListingIndex& from = part.counts_;
  // The part numbers its places in the order it met them; here they may
  // have other numbers, or none yet.
  std::vector<uint32_t> numbers;
  numbers.reserve(from.places_.size());
  for (const Place& place : from.places_) numbers.push_back(number_of(place));
  const auto add = [&numbers](Counts& into, const Counts& counts) {
    for (const auto& [number, count] : counts) add_count(into, numbers[number], count);
  };
  add(all_, from.all_);
  for (const auto& [tag, counts] : from.by_tag_) add(by_tag_[tag], counts);
}

void ListingIndex::change(const FilterEntry& entry, bool adding, BuildMemo* memo) {
  constexpr size_t kTagsRemembered = 8;
  const uint32_t place = place_number(entry, memo);
  bump(all_, place, adding);
  for (const std::string* tag : distinct_tags(entry)) {
    if (adding && memo) {
      // Counts stay where they are while others are added (no erase here).
      auto& tags = memo->tags;
      auto seen = std::find_if(tags.rbegin(), tags.rend(), [&](const auto& t) { return *t.first == *tag; });
      Counts* counts = seen != tags.rend() ? seen->second : nullptr;
      if (!counts) {
        // The map's own key is remembered, not the entry's: a counter's
        // entries need not outlive the next one.
        auto& [name, named] = *by_tag_.try_emplace(*tag).first;
        counts = &named;
        if (tags.size() == kTagsRemembered) tags.erase(tags.begin());
        tags.emplace_back(&name, counts);
      }
      bump(*counts, place, true);
      continue;
    }
    if (adding) {
      bump(by_tag_[*tag], place, true);
      continue;
    }
    auto it = by_tag_.find(*tag);
    if (it == by_tag_.end()) continue;
    bump(it->second, place, false);
    // Tags come and go with the memories that carry them (a date tag can be
    // one memory's alone): a tag nobody carries leaves nothing behind.
    if (all_zero(it->second)) by_tag_.erase(it);
  }
}

uint64_t ListingIndex::sum(const Counts& counts, const RecallFilter& filter,
                           const std::set<ObjectKey>& excluded) const {
  uint64_t total = 0;
  FilterEntry probe;
  for (const auto& [number, count] : counts) {
    if (count == 0) continue;
    const Place& place = places_[number];
    if (excluded.contains(place.partition_id)) continue;
    probe.partition_id = place.partition_id;
    probe.connector_id = place.connector_id;
    probe.branch = place.branch;
    if (filter.matches_place(probe)) total += count;
  }
  return total;
}

std::optional<uint64_t> ListingIndex::count(const RecallFilter& filter, const std::set<ObjectKey>& excluded) const {
  if (!filter.narrows_by_place_and_one_tag()) return std::nullopt;
  if (filter.tags_any.empty()) return sum(all_, filter, excluded);
  auto it = by_tag_.find(filter.tags_any.front());
  return it == by_tag_.end() ? 0 : sum(it->second, filter, excluded);
}

std::vector<std::pair<std::string, std::vector<std::pair<ListingIndex::Place, uint64_t>>>> ListingIndex::comparable()
    const {
  const auto by_place = [&](const Counts& counts) {
    std::vector<std::pair<Place, uint64_t>> out;
    for (const auto& [number, count] : counts)
      if (count != 0) out.emplace_back(places_[number], count);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first.partition_id, a.first.connector_id, a.first.branch) <
             std::tie(b.first.partition_id, b.first.connector_id, b.first.branch);
    });
    return out;
  };
  std::vector<std::pair<std::string, std::vector<std::pair<Place, uint64_t>>>> out;
  out.emplace_back(std::string(), by_place(all_));
  std::vector<std::pair<std::string, std::vector<std::pair<Place, uint64_t>>>> tags;
  for (const auto& [tag, counts] : by_tag_) tags.emplace_back("#" + tag, by_place(counts));
  std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.insert(out.end(), tags.begin(), tags.end());
  return out;
}

bool ListingIndex::operator==(const ListingIndex& other) const {
  return keys_ == other.keys_ && comparable() == other.comparable();
}

}  // namespace tq::engine
