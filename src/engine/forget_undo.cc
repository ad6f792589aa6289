// Undo of a forget: the forgotten pieces of one memory, whose tombstones
// still hold their text, are saved again as a new memory that names where
// it came from. The tombstones stay; nothing is written unless every key
// can be restored.
#include <algorithm>

#include "engine/store.h"

namespace tq::engine {

namespace {

constexpr std::string_view kRestoredFromTag = "restored_from:";

struct UndonePiece {
  ObjectKey key;
  uint32_t index = 0;
  bool glued = false;
  MemoryObject object;
};

bool key_is_live(const store::KeyIndex& index, const ObjectKey& key) {
  const std::optional<store::IndexEntry> entry = index.get(key);
  return entry && !entry->deleted;
}

// The pieces' texts in order; a piece cut inside a word follows the piece
// before it directly, every other piece after a blank line, so the text
// comes back as it was saved.
std::string join_pieces(const std::vector<UndonePiece>& pieces) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && !pieces[i].glued) text += "\n\n";
    text += pieces[i].object.text;
  }
  return text;
}

}  // namespace

EngineResult<std::variant<Store::UndoGathered, UndoRefused>> Store::gather_undo(const std::vector<ObjectKey>& keys) const {
  if (keys.empty()) return UndoRefused{"no keys given"};

  std::vector<UndonePiece> pieces;
  for (const ObjectKey& key : keys) {
    TQ_ASSIGN_OR_RETURN(std::optional<MemoryObject> object, load_object(key));
    if (!object) return UndoRefused{"not found"};
    if (!object->deleted) return UndoRefused{"already live"};
    if (object->provenance) return UndoRefused{"connector content is restored by a resync"};
    if (object->text.empty()) return UndoRefused{"purged"};

    UndonePiece piece{key, 0, false, std::move(*object)};
    if (const std::optional<store::IndexEntry> entry = key_index_.get(key)) {
      if (auto record = read_record(*entry); record.ok()) {
        if (const store::DataBody* body = store::as_data(record->body)) {
          if (auto group = decode_memory_group_section(body->sections)) {
            piece.index = group->index;
            piece.glued = decode_group_glued(body->sections);
          }
        }
      }
    }
    pieces.push_back(std::move(piece));
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const UndonePiece& a, const UndonePiece& b) {
    return a.index != b.index ? a.index < b.index : a.key < b.key;
  });

  UndoGathered gathered;
  // The first piece opens the text whatever its own flag says.
  gathered.text = join_pieces(pieces);
  const UndonePiece* model = &pieces.front();
  for (const UndonePiece& piece : pieces)
    if (piece.key == keys.front()) model = &piece;
  gathered.model_key = model->key;
  gathered.model = model->object;
  for (const UndonePiece& piece : pieces) gathered.undone.push_back(piece.key);
  return gathered;
}

EngineResult<std::variant<std::string, UndoRefused>> Store::undo_text(const std::vector<ObjectKey>& keys) const {
  TQ_ASSIGN_OR_RETURN(auto gathered, gather_undo(keys));
  if (auto* refused = std::get_if<UndoRefused>(&gathered)) return std::move(*refused);
  return std::move(std::get<UndoGathered>(gathered).text);
}

EngineResult<UndoOutcome> Store::undo_forgets(const std::vector<ObjectKey>& keys,
                                              const std::optional<ObjectKey>& restore_supersedes,
                                              std::string_view embedded_text, EmbeddedPieces embedded) {
  TQ_ASSIGN_OR_RETURN(auto found, gather_undo(keys));
  if (auto* refused = std::get_if<UndoRefused>(&found)) return UndoOutcome{std::move(*refused)};
  UndoGathered& gathered = std::get<UndoGathered>(found);
  // The caller embedded the text it read before it took the store; a save
  // under vectors of another text would make the memory unfindable by meaning.
  if (gathered.text != embedded_text)
    return make_err(EngineError(EngineError::Kind::Embedding,
                                "the text to restore changed after it was embedded; try the undo again"));
  const MemoryObject& model = gathered.model;

  RememberRequest request;
  request.object_type = model.object_type;
  request.text = gathered.text;
  for (const std::string& tag : model.tags)
    if (!tag.starts_with(kRestoredFromTag)) request.tags.push_back(tag);
  request.tags.push_back(std::string(kRestoredFromTag) + keys.front().to_string());
  for (const MemoryEdge& edge : model.edges) {
    if (edge.direction != ranking::EdgeDirection::Out || edge.relation_type == kSupersedes) continue;
    if (!key_is_live(key_index_, edge.key)) continue;
    request.relations.push_back(RememberRelation{edge.relation_type, edge.key});
  }
  request.block_type = 1;
  request.visibility = 0;
  request.pending = false;
  const ObjectKey partition = model.partition_id;
  if (restore_supersedes && check_supersede_target(*restore_supersedes, partition).ok())
    request.supersedes = restore_supersedes;

  std::optional<Author> author;
  if (const std::optional<store::IndexEntry> entry = key_index_.get(gathered.model_key)) {
    if (auto record = read_record(*entry); record.ok())
      if (const store::DataBody* body = store::as_data(record->body)) author = decode_author_section(body->sections);
  }

  TQ_ASSIGN_OR_RETURN(RememberResult saved, remember_chunked(request, std::move(embedded.pieces),
                                                             std::move(embedded.vectors), partition, std::move(author)));
  return UndoOutcome{UndoRestored{std::move(saved.keys), saved.partition, std::move(gathered.undone)}};
}

}  // namespace tq::engine
