/*
 * Turns small section records into compact JSON text and back. Writing goes member by member
 * through a CompactObject that appends to the caller's string, while reading goes through a record
 * descriptor that the lines at the end tie to its type. The two sides share only the key names, so
 * a member added or renamed must change in both its serialize and its descriptor. A key that a
 * writer may leave out is declared defaulted for the reader, so a short text still reads. Author
 * has only its writer here, without a descriptor.
 */
#include "state/record_sections.h"

#include "state/json_values.h"

namespace tq::state {

namespace json = ::tq::records::json;

namespace {

// An unset value leaves the key out altogether instead of writing null. A value that is set but
// empty is still written, as "error":"", so the two cases stay apart in the text.
void optional_string(CompactObject& o, std::string_view name, const std::optional<std::string>& value) {
  if (value) o.string(name, *value);
}

}  // namespace

void EdgeOnDisk::serialize(std::string& out) const {
  CompactObject o(out);
  o.string("to", to).string("relation_type", relation_type);
  o.close();
}

void ChunkProvenance::serialize(std::string& out) const {
  CompactObject o(out);
  o.string("connector_id", connector_id).string("source_uri", source_uri);
  o.close();
}

// The optional members drop out one by one, but user_deleted is written even when false. A record
// without error, size and mtime_ns therefore ends with "user_deleted":false.
void SyncSourceProvenance::serialize(std::string& out) const {
  CompactObject o(out);
  o.string("connector_id", connector_id)
      .string("source_uri", source_uri)
      .string("content_hash", content_hash)
      .string("ingest_status", ingest_status);
  optional_string(o, "error", error);
  o.boolean("user_deleted", user_deleted);
  if (size) o.unsigned_integer("size", *size);
  // A 128-bit count may be negative or too wide for unsigned_integer, so its decimal digits go in
  // raw. The reader needs the matching I128Read for this key.
  if (mtime_ns) o.raw("mtime_ns", i128_to_string(*mtime_ns));
  o.close();
}

void MemoryGroupOnDisk::serialize(std::string& out) const {
  CompactObject o(out);
  o.string("group_id", group_id).unsigned_integer("index", index);
  // glued and pieces are written only when they differ from the defaults that the reader fills in.
  // An unglued group with index 0 and no pieces gives just group_id and "index":0; index stays
  // because the reader requires it.
  if (glued) o.boolean("glued", true);
  if (pieces != 0) o.unsigned_integer("pieces", pieces);
  o.close();
}

// A free function because Author is an alias of a type from records, so it gets no member here;
// to_json_text picks this overload for it.
void serialize(const Author& author, std::string& out) {
  CompactObject o(out);
  optional_string(o, "client", author.client);
  optional_string(o, "session", author.session);
  optional_string(o, "account", author.account);
  optional_string(o, "device", author.device);
  o.close();
}

void PartitionMetaOnDisk::serialize(std::string& out) const {
  CompactObject o(out);
  o.string("display_name", display_name).boolean("archived", archived);
  // Unlike the optional members of the other records, a missing identity is written as an explicit
  // null, so this key is present in every text written.
  if (repo_identity) {
    o.string("repo_identity", *repo_identity);
  } else {
    o.null("repo_identity");
  }
  o.close();
}

std::string write_edges_json(const std::vector<EdgeOnDisk>& edges) {
  std::string out = "[";
  for (size_t i = 0; i < edges.size(); ++i) {
    // The comma goes before each edge but the first, so two edges give [{..},{..}] and an empty
    // list gives []. Each edge appends straight to the same string.
    if (i != 0) out.push_back(',');
    edges[i].serialize(out);
  }
  out.push_back(']');
  return out;
}

// The descriptor is built on the first call and kept for the life of the process, so the reference
// stays valid; C++ makes that first construction safe between threads. The other descriptor
// functions work the same way.
const json::RecordDesc<EdgeOnDisk>& edge_on_disk_record() {
  static const auto desc = json::record<EdgeOnDisk>("EdgeOnDisk", {
                                                                      json::required<&EdgeOnDisk::to>("to"),
                                                                      json::required<&EdgeOnDisk::relation_type>("relation_type"),
                                                                  });
  return desc;
}

const json::RecordDesc<ChunkProvenance>& chunk_provenance_record() {
  static const auto desc =
      json::record<ChunkProvenance>("ChunkProvenance", {
                                                           json::required<&ChunkProvenance::connector_id>("connector_id"),
                                                           json::required<&ChunkProvenance::source_uri>("source_uri"),
                                                       });
  return desc;
}

// The required keys are the ones serialize writes unconditionally, apart from user_deleted, which
// may be missing and then stays false.
const json::RecordDesc<SyncSourceProvenance>& sync_source_provenance_record() {
  static const auto desc = json::record<SyncSourceProvenance>(
      "SyncSourceProvenance",
      {
          json::required<&SyncSourceProvenance::connector_id>("connector_id"),
          json::required<&SyncSourceProvenance::source_uri>("source_uri"),
          json::required<&SyncSourceProvenance::content_hash>("content_hash"),
          json::required<&SyncSourceProvenance::ingest_status>("ingest_status"),
          json::defaulted<&SyncSourceProvenance::error>("error"),
          json::defaulted<&SyncSourceProvenance::user_deleted>("user_deleted"),
          json::defaulted<&SyncSourceProvenance::size>("size"),
          json::defaulted<&SyncSourceProvenance::mtime_ns, OptionalRead<I128Read>>("mtime_ns"),
      });
  return desc;
}

const json::RecordDesc<MemoryGroupOnDisk>& memory_group_record() {
  static const auto desc =
      json::record<MemoryGroupOnDisk>("MemoryGroupOnDisk", {
                                                               json::required<&MemoryGroupOnDisk::group_id>("group_id"),
                                                               json::required<&MemoryGroupOnDisk::index>("index"),
                                                               json::defaulted<&MemoryGroupOnDisk::glued>("glued"),
                                                               json::defaulted<&MemoryGroupOnDisk::pieces>("pieces"),
                                                           });
  return desc;
}

// repo_identity is defaulted although the writer always emits it, so a text without the key reads
// as having no identity.
const json::RecordDesc<PartitionMetaOnDisk>& partition_meta_record() {
  static const auto desc = json::record<PartitionMetaOnDisk>(
      "PartitionMetaOnDisk", {
                                 json::required<&PartitionMetaOnDisk::display_name>("display_name"),
                                 json::required<&PartitionMetaOnDisk::archived>("archived"),
                                 json::defaulted<&PartitionMetaOnDisk::repo_identity>("repo_identity"),
                             });
  return desc;
}

json::JsonResult<std::vector<EdgeOnDisk>> read_edges_json(std::string_view text) {
  return json::read_json<std::vector<EdgeOnDisk>>(text);
}
json::JsonResult<ChunkProvenance> read_chunk_provenance_json(std::string_view text) {
  return json::read_json<ChunkProvenance>(text);
}
json::JsonResult<SyncSourceProvenance> read_sync_source_provenance_json(std::string_view text) {
  return json::read_json<SyncSourceProvenance>(text);
}
json::JsonResult<MemoryGroupOnDisk> read_memory_group_json(std::string_view text) {
  return json::read_json<MemoryGroupOnDisk>(text);
}
json::JsonResult<Author> read_author_json(std::string_view text) { return json::read_json<Author>(text); }
json::JsonResult<PartitionMetaOnDisk> read_partition_meta_json(std::string_view text) {
  return json::read_json<PartitionMetaOnDisk>(text);
}

}  // namespace tq::state

namespace tq::records::json {
// Each line ties a record type to its descriptor function, which is how read_json finds the keys.
// They pair with the TQ_JSON_READ_DECLARE lines in the header, so a new record needs both.
TQ_JSON_READ_RECORD(state::EdgeOnDisk, state::edge_on_disk_record)
TQ_JSON_READ_RECORD(state::ChunkProvenance, state::chunk_provenance_record)
TQ_JSON_READ_RECORD(state::SyncSourceProvenance, state::sync_source_provenance_record)
TQ_JSON_READ_RECORD(state::MemoryGroupOnDisk, state::memory_group_record)
TQ_JSON_READ_RECORD(state::PartitionMetaOnDisk, state::partition_meta_record)
}  // namespace tq::records::json
