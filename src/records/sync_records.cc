/*
 * Reads and writes sync operations and journal lines. An operation is read in two stages: the "op"
 * tag picks one of three field tables, then the buffered members are matched against that table.
 * Writing goes the other way, from the variant's held type to a fixed sequence of keys. Journal
 * lines have no tag, and a whole journal is read line by line, tolerating lines that do not parse.
 * Tables and writers are separate lists of the same keys and must be changed together.
 */
#include "records/sync_records.h"

#include <charconv>

#include "base/text.h"

namespace tq::records {
namespace {

using Create = SyncOp::Create;
using Tombstone = SyncOp::Tombstone;
using Partition = SyncOp::Partition;

const json::RecordDesc<SyncEdge>& edge_record() {
  static const auto desc = json::record<SyncEdge>("SyncEdge", {
      json::required<&SyncEdge::to>("to"),
      json::required<&SyncEdge::relation_type>("relation_type"),
  });
  return desc;
}

const json::RecordDesc<Author>& author_record() {
  static const auto desc = json::record<Author>("Author", {
      json::defaulted<&Author::client>("client"),
      json::defaulted<&Author::session>("session"),
      json::defaulted<&Author::account>("account"),
      json::defaulted<&Author::device>("device"),
  });
  return desc;
}

// The kind of each entry mirrors write_create: keys written as null when absent are optional here,
// and keys left out altogether (memory_glued, memory_pieces, author) are defaulted. The "op" tag
// is not listed, since it is read before this table is chosen.
const json::RecordDesc<Create>& create_record() {
  static const auto desc = json::variant_record<Create>("SyncOp::Create", {
      json::required<&Create::key>("key"),
      json::required<&Create::t>("t"),
      json::optional<&Create::partition>("partition"),
      json::required<&Create::text>("text"),
      json::required<&Create::tags>("tags"),
      json::optional<&Create::object_type>("object_type"),
      json::required<&Create::block_type>("block_type"),
      json::required<&Create::visibility>("visibility"),
      json::required<&Create::pending>("pending"),
      json::required<&Create::authoritative>("authoritative"),
      json::required<&Create::edges_out>("edges_out"),
      json::optional<&Create::memory_group>("memory_group"),
      json::defaulted<&Create::memory_glued>("memory_glued"),
      json::defaulted<&Create::memory_pieces>("memory_pieces"),
      json::defaulted<&Create::author>("author"),
      json::required<&Create::embedding>("embedding"),
      json::required<&Create::model_id>("model_id"),
      json::required<&Create::dim>("dim"),
  });
  return desc;
}

const json::RecordDesc<Tombstone>& tombstone_record() {
  static const auto desc = json::variant_record<Tombstone>("SyncOp::Tombstone", {
      json::required<&Tombstone::key>("key"),
      json::required<&Tombstone::deleted_at>("deleted_at"),
  });
  return desc;
}

const json::RecordDesc<Partition>& partition_record() {
  static const auto desc = json::variant_record<Partition>("SyncOp::Partition", {
      json::required<&Partition::id>("id"),
      json::required<&Partition::t>("t"),
      json::required<&Partition::display_name>("display_name"),
      json::required<&Partition::archived>("archived"),
      json::optional<&Partition::repo_identity>("repo_identity"),
  });
  return desc;
}

const json::RecordDesc<JournalLine>& journal_line_record() {
  static const auto desc = json::record<JournalLine>("JournalLine", {
      json::required<&JournalLine::s>("s"),
      json::required<&JournalLine::k>("k"),
      json::required<&JournalLine::id>("id"),
      json::required<&JournalLine::t>("t"),
  });
  return desc;
}

// Order matters in both arrays. The position of a word in kOps is the case number in
// read_tagged_sync_op, and the position in kJournalKinds is the numeric value of JournalKind,
// which write_journal_line uses as an index.
constexpr std::string_view kOps[] = {"create", "tombstone", "partition"};
constexpr std::string_view kJournalKinds[] = {"o", "p"};

// Second stage of reading an operation: matches the buffered members to one variant's table. The
// type V of that table also decides which alternative the returned SyncOp holds.
template <typename V>
json::JsonResult<SyncOp> op_from(const json::Content& content, const json::RecordDesc<V>& desc) {
  json::ContentDeserializer de(content);
  auto variant = json::read_record(de, desc);
  if (!variant.ok()) return tq::make_err(std::move(variant).error());
  return SyncOp{std::move(variant).value()};
}

void write_optional_string(json::JsonWriter& w, const std::optional<std::string>& value) {
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

void write_strings(json::JsonWriter& w, const std::vector<std::string>& values) {
  w.begin_array();
  for (const auto& value : values) w.string(value);
  w.end_array();
}

// Absent members are left out, not written as null. An author with no members at all gives {},
// which stays distinct from a create without an author, where the key itself is missing.
void write_author(json::JsonWriter& w, const Author& author) {
  w.begin_object();
  if (author.client) w.key("client").string(*author.client);
  if (author.session) w.key("session").string(*author.session);
  if (author.account) w.key("account").string(*author.account);
  if (author.device) w.key("device").string(*author.device);
  w.end_object();
}

void write_create(json::JsonWriter& w, const Create& c) {
  w.key("op").string("create");
  w.key("key").string(c.key);
  w.key("t").unsigned_integer(c.t);
  w.key("partition");
  write_optional_string(w, c.partition);
  w.key("text").string(c.text);
  w.key("tags");
  write_strings(w, c.tags);
  w.key("object_type");
  write_optional_string(w, c.object_type);
  w.key("block_type").unsigned_integer(c.block_type);
  w.key("visibility").unsigned_integer(c.visibility);
  w.key("pending").boolean(c.pending);
  w.key("authoritative").boolean(c.authoritative);
  w.key("edges_out").begin_array();
  for (const SyncEdge& edge : c.edges_out) {
    w.begin_object().key("to").string(edge.to).key("relation_type").string(edge.relation_type).end_object();
  }
  w.end_array();
  w.key("memory_group");
  // The pair is written as a two-element array, not an object: group "g" with piece index 2
  // becomes ["g",2].
  if (c.memory_group) {
    w.begin_array().string(c.memory_group->first).unsigned_integer(c.memory_group->second).end_array();
  } else {
    w.null();
  }
  // Leaving these out loses nothing, because false and 0 are also the values the fields start
  // with.
  if (c.memory_glued) w.key("memory_glued").boolean(true);
  if (c.memory_pieces != 0) w.key("memory_pieces").unsigned_integer(c.memory_pieces);
  if (c.author) {
    w.key("author");
    write_author(w, *c.author);
  }
  w.key("embedding").string(c.embedding);
  w.key("model_id").string(c.model_id);
  w.key("dim").unsigned_integer(c.dim);
}

}  // namespace

json::JsonResult<SyncOp> read_sync_op(std::string_view text) { return json::read_json<SyncOp>(text); }

// Adds one complete object at the writer's current position, so it can also serve for an element
// of an array the caller has opened.
void write_sync_op(json::JsonWriter& w, const SyncOp& op) {
  w.begin_object();
  if (const auto* c = std::get_if<Create>(&op.value)) {
    write_create(w, *c);
  } else if (const auto* tomb = std::get_if<Tombstone>(&op.value)) {
    w.key("op").string("tombstone");
    w.key("key").string(tomb->key);
    w.key("deleted_at").unsigned_integer(tomb->deleted_at);
  } else {
    // std::get throws if the variant holds anything but a Partition, so a further alternative
    // needs its own branch above.
    const auto& p = std::get<Partition>(op.value);
    w.key("op").string("partition");
    w.key("id").string(p.id);
    w.key("t").unsigned_integer(p.t);
    w.key("display_name").string(p.display_name);
    w.key("archived").boolean(p.archived);
    w.key("repo_identity");
    write_optional_string(w, p.repo_identity);
  }
  w.end_object();
}

std::string write_sync_op(const SyncOp& op) {
  json::JsonWriter w;
  write_sync_op(w, op);
  return w.take();
}

json::JsonResult<JournalLine> read_journal_line(std::string_view line) { return json::read_json<JournalLine>(line); }

// A compaction writes every line still unacknowledged, so a line is built
// straight into one buffer, as the compact writer would give it.
std::string write_journal_line(const JournalLine& line) {
  std::string out;
  // The fixed text takes 27 bytes, quotes included. A 13-digit millisecond time leaves 24 for the
  // sequence number, so one allocation normally does; an id that needs escaping may still make the
  // buffer grow.
  out.reserve(line.id.size() + 64);
  const auto append_number = [&out](uint64_t value) {
    // The largest uint64_t, 18446744073709551615, has exactly 20 digits, so to_chars cannot run
    // out of room and its error code needs no check.
    char digits[20];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  out += "{\"s\":";
  append_number(line.s);
  out += ",\"k\":";
  json::append_json_string(out, kJournalKinds[static_cast<size_t>(line.k)]);
  out += ",\"id\":";
  json::append_json_string(out, line.id);
  out += ",\"t\":";
  append_number(line.t);
  out.push_back('}');
  return out;
}

// Entries come back in file order. Sequence numbers are neither sorted nor checked, and repeated
// ids are kept, so the caller must settle which line counts.
tq::Result<std::vector<JournalLine>, tq::Error> read_journal(std::string_view text) {
  std::vector<JournalLine> lines;
  while (!text.empty()) {
    // Without a final line feed end is npos: substr then takes the rest as the last line and text
    // becomes empty, which ends the loop. A text that does end in a line feed gives no extra empty
    // line.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Checked before the blank test and the parse, so bad bytes are reported as an error and not
    // passed over like an ordinary unreadable line. Lines already collected are discarded with it.
    if (!base::is_valid_utf8(line)) return tq::make_err(tq::Error{"stream did not contain valid UTF-8"});
    if (base::trim_unicode_space(line).empty()) continue;
    auto parsed = read_journal_line(line);
    // A failed parse drops just this line. A line cut short, such as {"s":7,"k":"o", does not cost
    // the entries around it.
    if (parsed.ok()) lines.push_back(std::move(parsed).value());
  }
  return lines;
}

}  // namespace tq::records

namespace tq::records::json {

TQ_JSON_READ_RECORD(SyncEdge, edge_record)
TQ_JSON_READ_RECORD(Author, author_record)
TQ_JSON_READ_RECORD(JournalLine, journal_line_record)

JsonResult<JournalKind> JsonRead<JournalKind>::read(TextDeserializer& de) {
  return read_unit_enum<JournalKind>(de, kJournalKinds, std::size(kJournalKinds));
}
JsonResult<JournalKind> JsonRead<JournalKind>::read(ContentDeserializer& de) {
  return read_unit_enum<JournalKind>(de, kJournalKinds, std::size(kJournalKinds));
}

namespace {

// Shared by both read overloads below, so an operation follows the same rules whether it comes
// from text or from buffered content.
template <typename D>
JsonResult<SyncOp> read_tagged_sync_op(D& de) {
  auto tagged = read_tagged_content(de, "op", "internally tagged enum SyncOp", kOps, std::size(kOps));
  if (!tagged.ok()) return tq::make_err(std::move(tagged).error());
  switch (tagged->variant) {
    case 0: return op_from(tagged->content, create_record());
    case 1: return op_from(tagged->content, tombstone_record());
    // Stands for index 2, "partition". A word added to kOps would also land here until it is given
    // its own case.
    default: return op_from(tagged->content, partition_record());
  }
}

}  // namespace

JsonResult<SyncOp> JsonRead<SyncOp>::read(TextDeserializer& de) { return read_tagged_sync_op(de); }
JsonResult<SyncOp> JsonRead<SyncOp>::read(ContentDeserializer& de) { return read_tagged_sync_op(de); }

}  // namespace tq::records::json
