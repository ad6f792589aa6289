// The small records that several tool results carry: a memory's relation
// edge and author (expand, recall, list_memories), a piece of a split
// memory, another synced file holding the same passage, and a note-vault
// location with its links.
#pragma once

#include "catalogue/record_meta.h"

namespace tq::catalogue {

// One relation edge of a memory; direction "out" for this memory's own
// edge, "in" for another memory's edge pointing here.
struct EdgeOut {
  std::string to;
  std::string relation_type;
  std::string direction;
  bool stale = false;  // the other end is no longer live
};

TQ_RECORD(EdgeOut, kResult, "One edge on an `expand`/`recall`/`list_memories` result, `daemon::Edge`'s wire shape.")
TQ_FIELDS(TQ_FIELD(to), TQ_FIELD(relation_type), TQ_FIELD(direction), TQ_FIELD(stale))

struct AuthorOut {
  std::optional<std::string> client;
  std::optional<std::string> session;
  std::optional<std::string> account;  // shared partitions only
  std::optional<std::string> device;   // shared partitions only
};

TQ_RECORD(AuthorOut, kResult, "Who saved a memory.")
TQ_FIELDS(TQ_FIELD(client), TQ_FIELD(session), TQ_FIELD(account), TQ_FIELD(device))

// A piece of a split memory: its position and the memory's piece count.
struct PieceOut {
  uint32_t index = 0;
  uint32_t of = 0;
};

TQ_RECORD(PieceOut, kResult, "")
TQ_FIELDS(TQ_FIELD(index), TQ_FIELD(of))

struct AlsoInSourceOut {
  std::string connector_id;
  std::string source_uri;
};

TQ_RECORD(AlsoInSourceOut, kResult, "One other synced file holding the same passage (see `RecallHitOut::also_in_sources`).")
TQ_FIELDS(TQ_FIELD(connector_id), TQ_FIELD(source_uri))

struct VaultNoteOut {
  std::string title;
  std::string vault;
  std::string open_url;
};

TQ_RECORD(VaultNoteOut, kResult, "Where a vault chunk lives, in Obsidian's own terms.")
TQ_FIELDS(TQ_FIELD(title).desc("Note title: the file name without its extension."),
          TQ_FIELD(vault).desc("The vault's name (its folder name)."),
          TQ_FIELD(open_url).desc("`obsidian://open?vault=...&file=...` link that opens the note."))

struct VaultLinkOut {
  std::string title;
  std::string path;
  std::string open_url;
};

TQ_RECORD(VaultLinkOut, kResult, "One note reached through a link, for walking a vault with `expand`.")
TQ_FIELDS(TQ_FIELD(title),
          TQ_FIELD(path).desc("Path relative to the vault root, the same form as `source_uri`."),
          TQ_FIELD(open_url))

// At most 20 entries in each list.
struct VaultLinksOut {
  std::vector<VaultLinkOut> outgoing;
  std::vector<VaultLinkOut> backlinks;
};

TQ_RECORD(VaultLinksOut, kResult, "Outgoing links and backlinks of a vault note, at most 20 each.")
TQ_FIELDS(TQ_FIELD(outgoing), TQ_FIELD(backlinks))

}  // namespace tq::catalogue
