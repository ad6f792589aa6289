/*
 * Turns the sync state structs into compact JSON text and decodes that text again. Writers append
 * to a string through CompactObject: a nested value is either serialized straight into the buffer
 * after its key, or built as a separate string and spliced in with raw, and an object's text is
 * complete only after close. Hash maps are sorted first, so equal state gives equal text whatever
 * the hash order. Reading goes the other way through one static record descriptor per struct,
 * which the macros at the end bind to json::read_json. A member added to a struct therefore needs
 * a line in both its writer and its descriptor.
 */
#include "state/sync_meta.h"

#include <algorithm>

#include "records/json/json_writer.h"
#include "state/json_values.h"

namespace tq::state {

namespace json = ::tq::records::json;

namespace {

// Keeps the order of the range it is given: a set comes out sorted, a vector such as retired_first
// in its own order with repeats. An empty range gives "[]", and the texts a and b give ["a","b"].
std::string string_array(const auto& texts) {
  std::string out = "[";
  bool first = true;
  for (const std::string& text : texts) {
    if (!first) out.push_back(',');
    first = false;
    out += json::quote_json_string(text);
  }
  out.push_back(']');
  return out;
}

// One member of a time map as the writer needs it, gathered in one pass
// over the map: the first 16 bytes of its key as two big-endian words (zero
// past its end), which order keys as their bytes do up to a tie that only
// the whole texts break, and where its key was copied.
struct SortedMember {
  uint64_t high = 0;
  uint64_t low = 0;
  // An offset into the shared key buffer and not a pointer, because the buffer can move while
  // later keys are appended.
  size_t key_at = 0;
  size_t key_size = 0;
  uint64_t value = 0;
};

// The map holds a time for every synced key and is written with every save
// of the state: one pass copies the keys into one buffer, the sort compares
// words, and the text is built in one buffer sized up front, so a save
// does not walk the map's nodes twice.
std::string sorted_u64_map(const std::unordered_map<std::string, uint64_t>& map) {
  std::vector<SortedMember> members;
  members.reserve(map.size());
  std::string keys;
  // Starts at 2 for the enclosing braces.
  size_t size = 2;
  for (const auto& [key, value] : map) {
    // keys.size() is the start of this key only because it is read before the key is appended
    // below.
    SortedMember member{0, 0, keys.size(), key.size(), value};
    // Byte i lands at shift 8 * (7 - i % 8), so byte 0 fills the top of high and byte 8 the top of
    // low. The key "ab" gives high 0x6162000000000000 and low 0. Going through unsigned char makes
    // bytes from 0x80 up sort after ASCII, as std::string comparison does.
    for (size_t i = 0; i < 16 && i < key.size(); ++i)
      (i < 8 ? member.high : member.low) |= uint64_t{static_cast<unsigned char>(key[i])} << (8 * (7 - i % 8));
    keys += key;
    members.push_back(member);
    // 24 covers two quotes, a colon, a comma and the 20 digits of the largest uint64_t. It is an
    // estimate for reserve only: escaped characters in a key can need more, and the string then
    // grows.
    size += key.size() + 24;
  }
  // Taken only once the buffer has stopped growing; a view made inside the loop would dangle after
  // a reallocation.
  const std::string_view all_keys(keys);
  const auto key_of = [&](const SortedMember& m) { return all_keys.substr(m.key_at, m.key_size); };
  std::sort(members.begin(), members.end(), [&](const SortedMember& a, const SortedMember& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    // Reached when the first 16 bytes agree, and also for "a" against "a" followed by a zero byte,
    // whose words are equal because of the padding; the shorter key then comes first. Map keys are
    // unique, so no two members compare equal and the unstable sort still has one possible result.
    return key_of(a) < key_of(b);
  });
  std::string out;
  out.reserve(size);
  CompactObject o(out);
  for (const SortedMember& member : members) o.unsigned_integer(key_of(member), member.value);
  o.close();
  return out;
}

// Gives a bare null, without quotes, so that raw puts a JSON null in the cursor's place.
std::string optional_cursor(const std::optional<SyncCursorMeta>& cursor) {
  if (!cursor) return "null";
  std::string out;
  cursor->serialize(out);
  return out;
}

}  // namespace

void SyncCursorMeta::serialize(std::string& out) const {
  CompactObject o(out);
  o.string("account_id", account_id)
      .signed_integer("seq", seq)
      .string("hash", hash)
      .signed_integer("roster_seq", roster_seq)
      .string("first_hash", first_hash)
      .raw("retired_first", string_array(retired_first))
      .signed_integer("min_first_roster", min_first_roster);
  // Left out when empty; the descriptor marks the member as defaulted, so a text without it still
  // decodes, to an empty map.
  if (!author_roster.empty()) {
    std::string roster;
    CompactObject r(roster);
    for (const auto& [author, seq_value] : author_roster) r.signed_integer(author, seq_value);
    r.close();
    o.raw("author_roster", roster);
  }
  o.close();
}

void SharedMeta::serialize(std::string& out) const {
  CompactObject o(out);
  o.string("org_id", org_id)
      .unsigned_integer("acked", acked)
      .raw("cursor", optional_cursor(cursor))
      .boolean("seeded", seeded)
      .boolean("read_only", read_only);
  o.close();
}

// Drops the progress fields of each shared partition (acked, cursor, seeded) and keeps the pair in
// the order organisation, read-only. "unknown" stays false, since a scope taken from a meta is a
// known one.
SyncScope SyncScope::from_meta(const SyncMeta& meta) {
  SyncScope scope;
  scope.local_only = meta.local_only;
  scope.unshared = meta.unshared;
  for (const auto& [partition, shared] : meta.shared) scope.shared[partition] = {shared.org_id, shared.read_only};
  return scope;
}

std::string write_sync_time_map(const std::unordered_map<std::string, uint64_t>& times) {
  return sorted_u64_map(times);
}

// Makes the "key_t" text with the same sorter as write_sync_time_map, so both ways of saving give
// identical text for the same meta.
std::string write_sync_meta_json(const SyncMeta& meta) {
  return write_sync_meta_json_with_times(meta, sorted_u64_map(meta.key_t));
}

// Splices key_t_text in as it stands and never looks at meta.key_t. The caller must make the text
// anew after each change to the map, or the saved times fall behind the rest of the meta.
std::string write_sync_meta_json_with_times(const SyncMeta& meta, std::string_view key_t_text) {
  std::string out;
  // The 1024 is room for the members besides "key_t"; longer output only costs a reallocation.
  out.reserve(key_t_text.size() + 1024);
  CompactObject o(out);
  o.unsigned_integer("hlc_floor", meta.hlc_floor)
      .raw("key_t", key_t_text)
      .raw("partition_t", sorted_u64_map(meta.partition_t))
      .raw("local_only", string_array(meta.local_only))
      .raw("cursor", optional_cursor(meta.cursor))
      .unsigned_integer("personal_acked", meta.personal_acked)
      .boolean("seq_repaired", meta.seq_repaired);
  std::string shared;
  CompactObject s(shared);
  // The entry appends its object to the same string that s writes to, so serialize has to follow
  // key directly.
  for (const auto& [partition, entry] : meta.shared) {
    s.key(partition);
    entry.serialize(shared);
  }
  s.close();
  o.raw("shared", shared).raw("unshared", string_array(meta.unshared));
  // Absent at zero, which is also the field's default, so the value survives a write and a read.
  if (meta.loss_rewinds != 0) o.unsigned_integer("loss_rewinds", meta.loss_rewinds);
  o.close();
  return out;
}

std::string write_sync_scope_json(const SyncScope& scope) {
  std::string out;
  CompactObject o(out);
  o.raw("local_only", string_array(scope.local_only));
  std::string shared;
  CompactObject s(shared);
  for (const auto& [partition, entry] : scope.shared) {
    // Each partition becomes a two-element array, such as "p1":["o1",true], and not an object as
    // in SyncMeta, so the two "shared" forms can't stand in for each other.
    s.raw(partition, "[" + json::quote_json_string(entry.first) + "," + (entry.second ? "true" : "false") + "]");
  }
  s.close();
  o.raw("shared", shared).raw("unshared", string_array(scope.unshared));
  if (scope.unknown) o.boolean("unknown", true);
  o.close();
  return out;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid; C++ makes that first initialisation thread-safe. The four required members must be in the
// text, while the others may be missing.
const json::RecordDesc<SyncCursorMeta>& sync_cursor_meta_record() {
  static const auto desc = json::record<SyncCursorMeta>(
      "SyncCursorMeta", {
                            json::required<&SyncCursorMeta::account_id>("account_id"),
                            json::required<&SyncCursorMeta::seq>("seq"),
                            json::required<&SyncCursorMeta::hash>("hash"),
                            json::required<&SyncCursorMeta::roster_seq>("roster_seq"),
                            json::defaulted<&SyncCursorMeta::first_hash>("first_hash"),
                            json::defaulted<&SyncCursorMeta::retired_first>("retired_first"),
                            json::defaulted<&SyncCursorMeta::min_first_roster>("min_first_roster"),
                            json::defaulted<&SyncCursorMeta::author_roster>("author_roster"),
                        });
  return desc;
}

// Only "org_id" is required; a partition without a cursor, or with a null one, has none after
// reading.
const json::RecordDesc<SharedMeta>& shared_meta_record() {
  static const auto desc = json::record<SharedMeta>("SharedMeta", {
                                                                      json::required<&SharedMeta::org_id>("org_id"),
                                                                      json::defaulted<&SharedMeta::acked>("acked"),
                                                                      json::defaulted<&SharedMeta::cursor>("cursor"),
                                                                      json::defaulted<&SharedMeta::seeded>("seeded"),
                                                                      json::defaulted<&SharedMeta::read_only>("read_only"),
                                                                  });
  return desc;
}

// With each member defaulted, an empty object decodes to a default SyncMeta. The hash maps and
// string sets name their reader explicitly.
const json::RecordDesc<SyncMeta>& sync_meta_record() {
  static const auto desc = json::record<SyncMeta>(
      "SyncMeta", {
                      json::defaulted<&SyncMeta::hlc_floor>("hlc_floor"),
                      json::defaulted<&SyncMeta::key_t, HashMapRead<uint64_t>>("key_t"),
                      json::defaulted<&SyncMeta::partition_t, HashMapRead<uint64_t>>("partition_t"),
                      json::defaulted<&SyncMeta::local_only, StringSetRead>("local_only"),
                      json::defaulted<&SyncMeta::cursor>("cursor"),
                      json::defaulted<&SyncMeta::personal_acked>("personal_acked"),
                      json::defaulted<&SyncMeta::seq_repaired>("seq_repaired"),
                      json::defaulted<&SyncMeta::shared>("shared"),
                      json::defaulted<&SyncMeta::unshared, StringSetRead>("unshared"),
                      json::defaulted<&SyncMeta::loss_rewinds>("loss_rewinds"),
                  });
  return desc;
}

// The reader named for "shared" takes the pair form that write_sync_scope_json produces.
const json::RecordDesc<SyncScope>& sync_scope_record() {
  static const auto desc = json::record<SyncScope>(
      "SyncScope", {
                       json::defaulted<&SyncScope::local_only, StringSetRead>("local_only"),
                       json::defaulted<&SyncScope::shared, json::JsonRead<std::map<std::string, std::pair<std::string, bool>>>>(
                           "shared"),
                       json::defaulted<&SyncScope::unshared, StringSetRead>("unshared"),
                       json::defaulted<&SyncScope::unknown>("unknown"),
                   });
  return desc;
}

json::JsonResult<SyncMeta> read_sync_meta_json(std::string_view text) { return json::read_json<SyncMeta>(text); }
json::JsonResult<SyncScope> read_sync_scope_json(std::string_view text) { return json::read_json<SyncScope>(text); }

}  // namespace tq::state

namespace tq::records::json {
// Each line ties a struct to its descriptor function and matches a TQ_JSON_READ_DECLARE in the
// header; a new record type needs both.
TQ_JSON_READ_RECORD(state::SyncCursorMeta, state::sync_cursor_meta_record)
TQ_JSON_READ_RECORD(state::SharedMeta, state::shared_meta_record)
TQ_JSON_READ_RECORD(state::SyncMeta, state::sync_meta_record)
TQ_JSON_READ_RECORD(state::SyncScope, state::sync_scope_record)
}  // namespace tq::records::json
