// Records of the forget and expand tools, and the two small records several
// results share: AuthorOut (who saved a memory) and EdgeOut (one relation
// edge as expand, recall and list_memories show it).
#pragma once

#include "catalogue/shared_records.h"
#include "catalogue/record_meta.h"
#include "catalogue/tool_status.h"

namespace tq::catalogue {

// The record doesn't hold mode to the three words its description lists, as it is a free string.
// Code that acts on it has to read an empty optional as "revert".
struct ForgetParams {
  std::string key;
  std::optional<std::string> mode;  // none: "revert"
};

TQ_RECORD(ForgetParams, kParams, "")
TQ_FIELDS(TQ_FIELD(key).required().desc("The key to forget, as returned by `remember`."),
          TQ_FIELD(mode).def_null().desc("`\"revert\"` (default), `\"chain\"`, or `\"object\"`."))

// One live piece a forget by piece key left behind.
struct GroupCandidateOut {
  std::string key;
  // Taken from the record and not from the place in the candidates list: if pieces 0, 2 and 5 are
  // left behind, the second entry can have index 2.
  uint32_t index = 0;
  // Belongs to this computer's own commits, so it can't be matched with the lsn of the same piece
  // on another device.
  uint64_t lsn = 0;
  std::string partition;  // partition id, ULID text
};

TQ_RECORD(GroupCandidateOut, kResult, "One live piece a group forget left behind, see `ForgetResult::candidates`.")
TQ_FIELDS(TQ_FIELD(key),
          TQ_FIELD(index).desc("The piece's own position in its memory, as the record says."),
          TQ_FIELD(lsn).desc("The commit that wrote the piece on this computer."),
          TQ_FIELD(partition).desc("Partition id, as a ULID string."))

struct ForgetResult {
  // A fresh result has forgotten false and status kOk, so status alone doesn't tell whether
  // anything was forgotten. Test this field for that.
  bool forgotten = false;
  std::vector<std::string> tombstoned;
  std::optional<std::string> new_head;
  std::optional<std::string> sync_source_id;
  std::optional<std::string> refused_reason;
  ToolStatus status = ToolStatus::kOk;
  std::optional<std::string> message;
  // Absent and true are the two states in use, and true goes together with candidates. Storing
  // false for the ordinary case would break that rule.
  std::optional<bool> group_ambiguous;  // set only as true, with candidates
  // The outer optional keeps "not ambiguous" apart from an empty list: debug_text prints None for
  // the first and Some([]) for the second.
  std::optional<std::vector<GroupCandidateOut>> candidates;
};

TQ_RECORD(ForgetResult, kResult, "")
TQ_FIELDS(TQ_FIELD(forgotten).desc("`true` if the key was live and is now forgotten."),
          TQ_FIELD(tombstoned).desc("Every key actually tombstoned by this call."),
          TQ_FIELD(new_head).desc("Restored predecessor key after a \"revert\"."),
          TQ_FIELD(sync_source_id).desc("Set only when `key` was a connector-synced chunk."),
          TQ_FIELD(refused_reason)
              .desc("Previously set when `forgotten` was `false` because `key` was a connector-synced chunk."),
          TQ_FIELD(status).desc("Always `\"ok\"` today, a `forget` either succeeds."),
          TQ_FIELD(message).desc("Set only when `status` isn't `\"ok\"`."),
          TQ_FIELD(group_ambiguous)
              .desc("True when `key` was one piece of a long memory and the group could not be proven."),
          TQ_FIELD(candidates).desc("Present only with `group_ambiguous`."))

struct ExpandParams {
  std::string key;
  // The false defaults of the three switches are stated twice, here and as def(false) in the
  // TQ_FIELDS list, so change both together.
  bool edges = false;
  bool history = false;
  bool piece_only = false;
};

TQ_RECORD(ExpandParams, kParams, "")
TQ_FIELDS(TQ_FIELD(key).required().desc("The key to look up, as returned by `remember` or `recall`."),
          TQ_FIELD(edges).def(false).desc("Include this object's edges (both directions) in the response."),
          TQ_FIELD(history).def(false).desc("Include the `supersedes` chain, oldest last."),
          TQ_FIELD(piece_only).def(false).desc("When true and the key is one piece of a long memory."))

struct ExpandResult {
  // For a forgotten key this is false while deleted is true and the last content is still
  // returned, so a false here doesn't prove that text is empty.
  bool found = false;
  std::string key;
  std::string text;
  std::vector<std::string> tags;
  std::vector<std::string> heading_path;
  std::string source;
  std::optional<std::string> connector_id;
  std::optional<std::string> source_uri;
  std::string created_at;
  // Read it together with source_date_kind, which is empty when no date was found. Both are plain
  // strings, so test for that before parsing a time.
  std::string source_date;
  std::string source_date_kind;
  std::optional<std::string> object_type;
  bool pending = false;
  bool authoritative = false;
  bool injection_flagged = false;
  // Filled on request through ExpandParams::edges, so an empty list can mean that the object has
  // no edges or that the caller didn't ask. The same goes for history and its switch.
  std::vector<EdgeOut> edges;
  std::string partition;
  std::string partition_id;
  std::optional<std::string> branch_scope;
  std::optional<AuthorOut> author;
  std::optional<VaultNoteOut> vault_note;
  std::optional<VaultLinksOut> vault_links;
  bool deleted = false;
  std::optional<std::string> deleted_at;
  std::vector<std::string> history;
  std::vector<std::string> children;
  // The order has to be kept, since requested_piece is a position in this list: sorting or
  // filtering it would make that position point at another key.
  std::vector<std::string> chunk_keys;
  std::optional<uint32_t> requested_piece;
  // Independent of incomplete: this one is about the size limit of a reply, the other about pieces
  // that haven't arrived yet, so both can be true at once.
  bool truncated = false;
  // Tells a reader how to join two pieces: when true, "mem" followed by "ory" is "memory", and
  // putting a space between them would change the text.
  std::optional<bool> glued;
  bool incomplete = false;
  ToolStatus status = ToolStatus::kOk;
  std::optional<std::string> message;
};

// edges, history, children and chunk_keys are marked omit_empty, so a JSON reader should take a
// missing list as empty; tags and heading_path have no such mark. debug_text ignores the marks and
// prints empty lists as [].
TQ_RECORD(ExpandResult, kResult, "")
TQ_FIELDS(TQ_FIELD(found).desc("`false` if the key doesn't exist or was forgotten."),
          TQ_FIELD(key),
          TQ_FIELD(text),
          TQ_FIELD(tags),
          TQ_FIELD(heading_path)
              .desc("The document structure this text was extracted from, see\n`RecallHitOut::heading_path`."),
          TQ_FIELD(source).desc("`\"user\"` for something saved directly via `remember`."),
          TQ_FIELD(connector_id).desc("Set only when `source` is `\"connector\"`."),
          TQ_FIELD(source_uri).desc("Set only when `source` is `\"connector\"`."),
          TQ_FIELD(created_at).desc("When this record was written, RFC 3339 UTC."),
          TQ_FIELD(source_date)
              .desc("When this record's content happened, RFC 3339 UTC; see `RecallHitOut::source_date`."),
          TQ_FIELD(source_date_kind)
              .desc("How `source_date` was found: `\"source\"`, `\"stamp\"` or `\"indexed\"`; empty when not found."),
          TQ_FIELD(object_type).desc("`remember`'s `object_type` parameter, if one was set."),
          TQ_FIELD(pending).desc("See `RememberParams::inferred`, `true` if this object was saved with `inferred`."),
          TQ_FIELD(authoritative).desc("See `RecallHitOut::authoritative`."),
          TQ_FIELD(injection_flagged).desc("See `RecallHitOut::injection_flagged`."),
          TQ_FIELD(edges).omit_empty().desc("This object's edges, both directions, see `EdgeOut`."),
          TQ_FIELD(partition).desc("See `RecallHitOut::partition`."),
          TQ_FIELD(partition_id).desc("See `RecallHitOut::partition_id`."),
          TQ_FIELD(branch_scope).desc("See `RecallHitOut::branch_scope`."),
          TQ_FIELD(author)
              .desc("Who saved this memory: client and session, and for a shared partition the account and device."),
          TQ_FIELD(vault_note).desc("See `RecallHitOut::vault_note`."),
          TQ_FIELD(vault_links).desc("For a chunk from an Obsidian vault: the note's outgoing links and backlinks."),
          TQ_FIELD(deleted).desc("True when this object is forgotten; its last content is still returned."),
          TQ_FIELD(deleted_at).desc("RFC 3339 UTC timestamp of when this object was tombstoned."),
          TQ_FIELD(history).omit_empty().desc("This object's `supersedes` chain, walked backward."),
          TQ_FIELD(children).omit_empty().desc("Live children of a synced source record."),
          TQ_FIELD(chunk_keys).omit_empty().desc("Every piece's key, in order, when this memory was split; empty otherwise."),
          TQ_FIELD(requested_piece)
              .desc("Set only with `chunk_keys`: the position in `chunk_keys` of the key that was\nrequested."),
          TQ_FIELD(truncated).omit_false().desc("`true` when `text` was cut to fit the size limit for one `expand` reply."),
          TQ_FIELD(glued)
              .desc("With `piece_only`, true when this piece continues the previous one with no space\nbetween them."),
          TQ_FIELD(incomplete).omit_false().desc("True when some pieces of a synced memory have not arrived yet."),
          TQ_FIELD(status),
          TQ_FIELD(message).desc("Set only when `status` isn't `\"ok\"`."))

}  // namespace tq::catalogue
