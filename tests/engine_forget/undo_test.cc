// Undo of a forget: forgotten pieces come back as one new memory, with the
// text as it was saved, the first-named piece's tags and live relations, and
// a supersedes edge only when that is still allowed; anything that cannot be
// restored is refused with its reason and nothing is written.
#include "engine_forget/forget_fixture.h"
#include "engine/store_test_peer.h"

namespace tq::engine::testing {
namespace {

// Memories are forgotten, brought back by undo, and then read back section by section: text, tags
// and edges. The restored memory has new keys, and the old ones stay forgotten. Undo works in two
// steps, which some tests take by hand: undo_text reads the stored text, the caller embeds it, and
// undo_forgets checks again and saves. A refusal is a successful result that holds UndoRefused
// with a reason, whereas vectors for the wrong text are an error. An unchanged highest sequence
// number shows that nothing was written.
class Undo : public ForgetFixture {
 protected:
  // The text the restored memory holds: its pieces' texts, a blank line
  // between pieces the save split at blank lines.
  std::string restored_text(const std::vector<ObjectKey>& keys) {
    std::string text;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) text += "\n\n";
      // A body without a text section adds an empty string, so a missing text shows up as a
      // mismatch in the comparison.
      text += decode_text_section(body(keys[i]).sections).value_or("");
    }
    return text;
  }

  UndoRestored restored(const EngineResult<UndoOutcome>& outcome) {
    EXPECT_TRUE(outcome.ok()) << outcome.error().to_string();
    if (!outcome.ok()) return {};
    const UndoRestored* r = std::get_if<UndoRestored>(&*outcome);
    // The message is evaluated only when the expectation fails. That matters because std::get for
    // the refusal would throw on an outcome that was restored.
    EXPECT_NE(r, nullptr) << "refused: " << std::get<UndoRefused>(*outcome).reason;
    return r ? *r : UndoRestored{};
  }

  void forget_all(const std::vector<ObjectKey>& keys) {
    for (const ObjectKey& k : keys) {
      // Forgetting one piece takes its whole memory along, so a later key in the list may already
      // be gone and is skipped.
      if (live(k)) {
        ASSERT_TRUE(store->forget_keys(k, ForgetMode::Object).ok());
      }
    }
  }
};

TEST_F(Undo, PiecesComeBackInPieceOrderJoinedByTheirGlue) {
  struct GlueCase {
    const char* name;
    std::vector<std::string> pieces;
    std::string text;
    std::string restored;
  };
  // The saved text decides how neighbours are joined. In the mixed case alpha and betagamma touch
  // in the text and are joined directly, while the space before delta belongs to neither piece and
  // comes back as a blank line, giving alphabetagamma, a blank line, then delta.
  const std::vector<GlueCase> cases = {
      // Cut inside words: nothing may be inserted between the pieces.
      {"all glued", {"abc", "def", "ghi"}, "abcdefghi", "abcdefghi"},
      {"cut between words", {"one two", "three four", "five"}, "one two three four five",
       "one two\n\nthree four\n\nfive"},
      {"mixed", {"alpha", "betagamma", "delta"}, "alphabetagamma delta", "alphabetagamma\n\ndelta"},
  };
  for (const GlueCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(false);
    const std::vector<ObjectKey> pieces = save_as_pieces(c.pieces, c.text, {.tags = {"topic:x"}});
    ASSERT_EQ(pieces.size(), 3u);
    // Naming the first piece is enough: the checks at the end of the loop find all three
    // forgotten.
    forget_all({pieces[0]});
    // Asked in the order 2, 0, 1: the model piece is piece 2.
    const UndoRestored r = restored(undo(*store, {pieces[2], pieces[0], pieces[1]}, std::nullopt));
    // The keys were asked for as 2, 0, 1 but are reported in piece order. The request's order
    // matters only for the model piece, whose key appears in the restored_from tag below.
    EXPECT_EQ(r.undone_keys, pieces);
    EXPECT_EQ(restored_text(r.restored_keys), c.restored);
    EXPECT_EQ(decode_tags_section(body(r.restored_keys[0]).sections),
              (std::vector<std::string>{"topic:x", "restored_from:" + pieces[2].to_string()}));
    for (const ObjectKey& k : pieces) EXPECT_FALSE(live(k)) << "the tombstones stay";
    for (const ObjectKey& k : r.restored_keys) EXPECT_TRUE(live(k));
    expect_indexes_agree(*store);
  }
}

TEST_F(Undo, KeepsLiveRelationsAndReplacesAnOldOrigin) {
  const ObjectKey kept = save("a live neighbour");
  const ObjectKey gone = save("a neighbour that will be forgotten");
  // The memory already carries an origin tag from an earlier restore. Undo has to drop it and add
  // the new one, so that origins do not pile up with each restore.
  const ObjectKey x = save("the memory to restore",
                           {.tags = {"restored_from:01ARZ3NDEKTSV4RRFFQ69G5FAV", "keep"},
                            .relations = {{"relates_to", kept}, {"relates_to", gone}}});
  // The neighbour is forgotten before the undo, because an edge is kept or dropped by whether its
  // target is live when the memory is restored.
  forget_all({gone, x});
  const UndoRestored r = restored(undo(*store, {x}, std::nullopt));
  ASSERT_EQ(r.restored_keys.size(), 1u);
  EXPECT_EQ(r.partition, ObjectKey{});
  const store::DataBody b = body(r.restored_keys[0]);
  EXPECT_EQ(decode_text_section(b.sections), "the memory to restore");
  EXPECT_EQ(decode_tags_section(b.sections), (std::vector<std::string>{"keep", "restored_from:" + x.to_string()}));
  EXPECT_EQ(decode_edges_section(b.sections, SectionKind::EdgesOut), (std::vector<Edge>{{kept, "relates_to"}}));
  EXPECT_EQ(incoming(kept).back(), (Edge{r.restored_keys[0], "relates_to"}));
}

TEST_F(Undo, VectorsOfAnotherTextAreRefusedAndNothingIsWritten) {
  const ObjectKey x = save("the memory to restore");
  forget_all({x});
  auto read = store->undo_text({x});
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  ASSERT_EQ(std::get<std::string>(*read), "the memory to restore");
  // These vectors and the text passed with them belong together, so the mismatch can be found only
  // by comparing with the text stored for the key.
  auto other = store->embedder_handle()->embed_memory_text("some other text");
  ASSERT_TRUE(other.ok());
  const uint64_t lsn = engine::StoreTestPeer(*store).key_index().highest_lsn();
  auto saved = store->undo_forgets({x}, std::nullopt, "some other text", std::move(*other));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind(), EngineError::Kind::Embedding);
  EXPECT_EQ(engine::StoreTestPeer(*store).key_index().highest_lsn(), lsn);
  EXPECT_FALSE(live(x));
}

TEST_F(Undo, SupersedesTheOlderVersionOnlyWhileNothingElseDoes) {
  for (bool replaced_meanwhile : {false, true}) {
    SCOPED_TRACE(replaced_meanwhile);
    fresh(false);
    const ObjectKey older = save("version one");
    const ObjectKey newer = save("version two", {.supersedes = older});
    forget_all({newer});
    std::optional<ObjectKey> other;
    // Saved after the newer version was forgotten, so this one takes over as the replacement of
    // the older version before the undo asks for that place.
    if (replaced_meanwhile) other = save("version three", {.supersedes = older});

    const UndoRestored r = restored(undo(*store, {newer}, older));
    const std::vector<Edge> out = decode_edges_section(body(r.restored_keys[0]).sections, SectionKind::EdgesOut);
    if (replaced_meanwhile) {
      // The restore itself still succeeds. Only the supersedes edge is left out, so the older
      // version does not end up with two live replacements.
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(incoming(older).back(), (Edge{*other, "supersedes"}));
    } else {
      EXPECT_EQ(out, (std::vector<Edge>{{older, "supersedes"}}));
      EXPECT_EQ(incoming(older).back(), (Edge{r.restored_keys[0], "supersedes"}));
    }
  }
}

TEST_F(Undo, RefusesWhatItCannotRestoreAndWritesNothing) {
  const std::vector<ObjectKey> pieces = save_as_pieces({"p0 text", "p1 text"}, "p0 text p1 text");
  const ObjectKey live_one = save("still live");
  const ObjectKey forgotten = save("forgotten one");
  const SourceCommitResult file = connector_file("notes", "file:///a.md", {"chunk"});
  forget_all({pieces[0], forgotten, file.chunk_keys[0]});
  // A tombstone that compaction has emptied.
  const ObjectKey purged = key_n(5000);
  commit_raw({{purged, tombstone_body()}});

  struct RefusalCase {
    const char* name;
    std::vector<ObjectKey> keys;
    std::string reason;
  };
  // One live key among forgotten ones refuses the whole request, even though the keys around it
  // could be restored. Connector content is refused even when forgotten, since it comes back from
  // its source.
  const std::vector<RefusalCase> cases = {
      {"empty", {}, "no keys given"},
      {"unknown", {key_n(123456)}, "not found"},
      {"one live among forgotten", {forgotten, live_one, pieces[0]}, "already live"},
      {"connector piece", {file.chunk_keys[0]}, "connector content is restored by a resync"},
      {"purged", {purged}, "purged"},
  };
  // Taken after all the setup writes, so one comparison at the end covers both calls of each of
  // the five cases.
  const uint64_t lsn = engine::StoreTestPeer(*store).key_index().highest_lsn();
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = undo(*store, c.keys, std::nullopt);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    ASSERT_TRUE(std::holds_alternative<UndoRefused>(*outcome));
    EXPECT_EQ(std::get<UndoRefused>(*outcome).reason, c.reason);
    // The save checks again under its own hold, whatever the caller embedded.
    auto saved = store->undo_forgets(c.keys, std::nullopt, "", EmbeddedPieces{});
    // The refusal comes before the text and vectors are looked at: with nothing embedded, every
    // case still gives its own reason and not an embedding error.
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    ASSERT_TRUE(std::holds_alternative<UndoRefused>(*saved));
    EXPECT_EQ(std::get<UndoRefused>(*saved).reason, c.reason);
  }
  EXPECT_EQ(engine::StoreTestPeer(*store).key_index().highest_lsn(), lsn);
}

}  // namespace
}  // namespace tq::engine::testing
