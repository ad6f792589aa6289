// Partitions: the catalogue's name rules and refusals, the default
// partition's rules, archive and restore, listings across a reopen, target
// resolution, free names, the current partition and moving a memory.
#include <gtest/gtest.h>

#include "engine/partitions/partition_names.h"
#include "engine/partitions/partition_scope.h"
#include "engine/store_test_peer.h"
#include "engine_test_util.h"

namespace tq::engine {
namespace {

using testing::key_n;
using testing::open_or_die;
using testing::TempDir;

// Follows the quoted name in each refusal of a reserved word. It is kept in one place because the
// cases compare the full error text.
constexpr const char* kReservedTail =
    " is reserved for partition_scope's own vocabulary (current, all, all_active, none, or anything starting with "
    "id:); pick a different name";

// The id alone restricts nothing: it is read-only only in a store opened with a sync record that
// lists it.
ObjectKey read_only_partition() { return key_n(666); }

// What the store asked of sync; one partition is shared read-only.
testing::SyncRecord shared_read_only() {
  // Each test keeps its own record for as long as the store lives, because the journal lines are
  // read back from that object.
  testing::SyncRecord record;
  record.read_only.insert(read_only_partition());
  return record;
}

// A failure is reported but does not end the test. The caller then gets an empty entry whose nil
// id is that of the default partition, so later failures in the same test may only follow from
// this one.
PartitionEntry create_or_die(Store& s, std::string_view name) {
  auto created = s.partitions().create(name);
  EXPECT_TRUE(created.ok()) << name << ": " << (created.ok() ? "" : created.error().to_string());
  return created.ok() ? *created : PartitionEntry{};
}

// A plain vector of entries converts to the result type, so saved listings can be passed as well
// as fresh ones. An error is reported without ending the test.
std::vector<std::string> names_of(const EngineResult<std::vector<PartitionEntry>>& list) {
  std::vector<std::string> names;
  if (!list.ok()) {
    ADD_FAILURE() << list.error().to_string();
    return names;
  }
  for (const auto& e : *list) names.push_back(e.display_name + (e.archived ? " [archived]" : ""));
  return names;
}

// The key must be in the index, since the lookup is dereferenced without a check.
uint64_t lsn_of(const Store& s, const ObjectKey& key) { return engine::StoreTestPeer(s).key_index().get(key)->lsn; }

TEST(PartitionsTest, FreshStoreHasOnlyTheDefaultPartition) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  // The argument asks for archived partitions too.
  auto list = s->partitions().list(true);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // The default partition is listed although nothing was ever written for it. Its id is the nil
  // key.
  EXPECT_EQ((*list)[0], (PartitionEntry{ObjectKey{}, "unsorted", false, std::nullopt}));
  // The lookup by id returns the whole entry, not just the name.
  auto by_id = engine::StoreTestPeer(*s).partition_display_name(ObjectKey{});
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(*by_id, default_partition_entry());
}

TEST(PartitionsTest, CreateAppliesTheNameRules) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: refused
    // Only read for refused names. The accepted rows carry Io as a filler.
    EngineError::Kind kind = EngineError::Kind::Io;
    std::string error_text;
  };
  using K = EngineError::Kind;
  const std::string dup = "duplicate partition name: a partition named ";
  const std::string reserved = "reserved partition name: ";
  const std::string empty = "reserved partition name: a partition name can't be empty";
  // The rows share one store and run in order, so earlier names decide later results: the second
  // row is a duplicate only because the first stored "Work" after trimming. Trimming covers
  // Unicode spaces such as U+3000. Names are compared with case, so "work" and "All" are free, and
  // the id: rule looks at the exact prefix, so "ids" and "ID:x" pass. Refusals quote the trimmed
  // name, with quotes and line breaks escaped.
  const std::vector<Case> cases = {
      {"  Work  ", "Work", K::Io, ""},
      {"Work", std::nullopt, K::DuplicatePartitionName, dup + "\"Work\" already exists"},
      {"\u3000Work\t", std::nullopt, K::DuplicatePartitionName, dup + "\"Work\" already exists"},
      {"work", "work", K::Io, ""},
      {"unsorted", std::nullopt, K::DuplicatePartitionName, dup + "\"unsorted\" already exists"},
      {"Unsorted", "Unsorted", K::Io, ""},
      {"all", std::nullopt, K::ReservedPartitionName, reserved + "\"all\"" + kReservedTail},
      {"none", std::nullopt, K::ReservedPartitionName, reserved + "\"none\"" + kReservedTail},
      {"current", std::nullopt, K::ReservedPartitionName, reserved + "\"current\"" + kReservedTail},
      {" all_active ", std::nullopt, K::ReservedPartitionName, reserved + "\"all_active\"" + kReservedTail},
      {"id:", std::nullopt, K::ReservedPartitionName, reserved + "\"id:\"" + kReservedTail},
      {"id:01ARZ3NDEKTSV4RRFFQ69G5FAV", std::nullopt, K::ReservedPartitionName,
       reserved + "\"id:01ARZ3NDEKTSV4RRFFQ69G5FAV\"" + kReservedTail},
      {"id:\"x\ny", std::nullopt, K::ReservedPartitionName, reserved + "\"id:\\\"x\\ny\"" + kReservedTail},
      {"All", "All", K::Io, ""},
      {"nonE", "nonE", K::Io, ""},
      {"ids", "ids", K::Io, ""},
      {"id-1", "id-1", K::Io, ""},
      {"xid:1", "xid:1", K::Io, ""},
      {"ID:x", "ID:x", K::Io, ""},
      {"", std::nullopt, K::ReservedPartitionName, empty},
      {" \t\n\u00A0\u2028 ", std::nullopt, K::ReservedPartitionName, empty},
  };
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, because the accepted rows before it have raised the number.
    const uint64_t highest = engine::StoreTestPeer(*s).key_index().highest_lsn();
    auto created = s->partitions().create(c.name);
    if (c.stored) {
      ASSERT_TRUE(created.ok()) << created.error().to_string();
      EXPECT_EQ(created->display_name, *c.stored);
      EXPECT_FALSE(created->archived);
      EXPECT_FALSE(created->repo_identity);
      // Reads the stored metadata back, so that the returned entry is not the only witness of what
      // was written.
      auto meta = s->partitions().meta(created->id);
      ASSERT_TRUE(meta.ok());
      EXPECT_EQ(*meta, (PartitionMetaOnDisk{*c.stored, false, std::nullopt}));
    } else {
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error().kind(), c.kind);
      EXPECT_EQ(created.error().to_string(), c.error_text);
      EXPECT_EQ(engine::StoreTestPeer(*s).key_index().highest_lsn(), highest) << "a refused create wrote";
    }
  }
}

TEST(PartitionsTest, DefaultPartitionCannotBeChangedAndIsCheckedFirst) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  const ObjectKey zero{};
  // The empty name would be refused by itself. Getting the default partition's error instead shows
  // that the id is checked before the name.
  auto renamed = s->partitions().rename(zero, "");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().kind(), EngineError::Kind::DefaultPartitionImmutable);
  EXPECT_EQ(renamed.error().message(), "the default partition (\"unsorted\") can't be renamed");
  auto archived = s->partitions().archive(zero);
  ASSERT_FALSE(archived.ok());
  EXPECT_EQ(archived.error().to_string(),
            "refused for the default partition: the default partition (\"unsorted\") can't be archived");
  // Restoring has a message of its own, since the default partition can never have been archived.
  auto restored = s->partitions().restore(zero);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().kind(), EngineError::Kind::DefaultPartitionImmutable);
  EXPECT_EQ(restored.error().message(),
            "the default partition (\"unsorted\") is never archived, so it can't be restored");
  // The index is still empty: the three refusals wrote nothing, and the default partition has no
  // record.
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().size(), 0u);
}

TEST(PartitionsTest, UnknownIdsAreReportedBeforeTheNameIsChecked) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  const ObjectKey unknown = key_n(77);
  const std::string text =
      "partition not found: no such partition: " + unknown.to_string() + "; next: call partition_list for the current ids";
  // The blank name is invalid too, but the unknown id is reported first.
  auto renamed = s->partitions().rename(unknown, "  ");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().to_string(), text);
  ASSERT_FALSE(s->partitions().archive(unknown).ok());
  EXPECT_EQ(s->partitions().archive(unknown).error().to_string(), text);
  EXPECT_EQ(s->partitions().restore(unknown).error().to_string(), text);
  // Here an unknown id is no error: the call succeeds and holds no entry.
  EXPECT_EQ(engine::StoreTestPeer(*s).partition_display_name(unknown).value(), std::nullopt);
}

TEST(PartitionsTest, RenameKeepsTheOtherFieldsAndRefusesTakenNames) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  const PartitionEntry work = create_or_die(*s, "Work");
  create_or_die(*s, "Home");

  // The new name is trimmed before it is compared, so the spaces do not get around the duplicate
  // check.
  auto taken = s->partitions().rename(work.id, " Home ");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().to_string(), "duplicate partition name: a partition named \"Home\" already exists");
  auto reserved = s->partitions().rename(work.id, "current");
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error().kind(), EngineError::Kind::ReservedPartitionName);

  // Renaming to its own name is no duplicate and still appends a record.
  const uint64_t before = lsn_of(*s, work.id);
  // Trimmed, this is the partition's current name. The duplicate check must leave out the
  // partition being renamed, or this call would be refused.
  auto same = s->partitions().rename(work.id, "Work ");
  ASSERT_TRUE(same.ok()) << same.error().to_string();
  EXPECT_GT(lsn_of(*s, work.id), before);

  ASSERT_TRUE(s->partitions().archive(work.id).ok());
  // Renaming works on an archived partition and leaves it archived.
  auto renamed = s->partitions().rename(work.id, "Job");
  ASSERT_TRUE(renamed.ok()) << renamed.error().to_string();
  EXPECT_EQ(*renamed, (PartitionEntry{work.id, "Job", true, std::nullopt}));
  // The order is that of creation. Neither the new name nor the later writes move the first
  // partition behind Home.
  EXPECT_EQ(names_of(s->partitions().list(true)), (std::vector<std::string>{"unsorted", "Job [archived]", "Home"}));
}

TEST(PartitionsTest, RenameCarriesTheRepoIdentity) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  const ObjectKey id = key_n(5);
  // Written through the peer because create leaves the repo identity empty.
  ASSERT_TRUE(StoreTestPeer(*s).write_partition_meta(id, PartitionMetaOnDisk{"repo", false, "github.com/x/y"}).ok());
  auto renamed = s->partitions().rename(id, "Repo");
  ASSERT_TRUE(renamed.ok());
  auto archived = s->partitions().archive(id);
  ASSERT_TRUE(archived.ok());
  // A change writes the full metadata again, so both the rename and the archive have to copy the
  // identity over. A step that forgot it would lose it for good.
  EXPECT_EQ(*archived, (PartitionEntry{id, "Repo", true, std::string("github.com/x/y")}));
  EXPECT_EQ(s->partitions().meta(id).value(), (PartitionMetaOnDisk{"Repo", true, std::string("github.com/x/y")}));
}

TEST(PartitionsTest, ArchiveAndRestoreFollowTheNameRules) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  const PartitionEntry first = create_or_die(*s, "Work");

  auto archived = s->partitions().archive(first.id);
  ASSERT_TRUE(archived.ok());
  EXPECT_TRUE(archived->archived);
  // Archiving again, and restoring what is not archived, write nothing.
  const uint64_t highest = engine::StoreTestPeer(*s).key_index().highest_lsn();
  // Repeating the call succeeds and returns the archived entry; the unchanged lsn below shows that
  // no record was added.
  auto again = s->partitions().archive(first.id);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->archived);
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().highest_lsn(), highest);

  // The archived name is free again, so a second Work can be made; the
  // first one then cannot come back under the same name.
  const PartitionEntry second = create_or_die(*s, "Work");
  EXPECT_NE(second.id, first.id);
  // Uniqueness holds among active partitions only, so the clash shows up when the archived one
  // wants to come back.
  auto restored = s->partitions().restore(first.id);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().kind(), EngineError::Kind::DuplicatePartitionName);
  EXPECT_EQ(restored.error().message(),
            "a partition named \"Work\" already exists; rename this one before restoring it");

  // Read again after the second Work was created, which raised the number.
  const uint64_t before_noop = engine::StoreTestPeer(*s).key_index().highest_lsn();
  auto noop = s->partitions().restore(second.id);
  ASSERT_TRUE(noop.ok());
  EXPECT_FALSE(noop->archived);
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().highest_lsn(), before_noop);

  // Renaming the active partition frees the name, and the archived one can return under it
  // unchanged.
  ASSERT_TRUE(s->partitions().rename(second.id, "Work 2").ok());
  auto back = s->partitions().restore(first.id);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, (PartitionEntry{first.id, "Work", false, std::nullopt}));
  // The second partition was never archived, so the set is empty once the first is back.
  EXPECT_EQ(s->partitions().archived_ids().value(), std::set<ObjectKey>{});
}

TEST(PartitionsTest, ListingsAreInCreationOrderAndSurviveReopen) {
  TempDir dir;
  // Kept outside the inner block, whose end closes the store, so that the listing after the reopen
  // can be compared with the one before it.
  std::vector<PartitionEntry> all_before;
  ObjectKey archived_id;
  {
    auto s = open_or_die(dir.path());
    ASSERT_TRUE(s);
    create_or_die(*s, "zeta");
    archived_id = create_or_die(*s, "alpha").id;
    const PartitionEntry mid = create_or_die(*s, "mid");
    // The rename must not move the partition in the listing, although its newest record is now
    // later than the others.
    ASSERT_TRUE(s->partitions().rename(mid.id, "Middle").ok());
    ASSERT_TRUE(s->partitions().archive(archived_id).ok());
    EXPECT_EQ(names_of(s->partitions().list(false)), (std::vector<std::string>{"unsorted", "zeta", "Middle"}));
    all_before = s->partitions().list(true).value();
    EXPECT_EQ(names_of(all_before),
              (std::vector<std::string>{"unsorted", "zeta", "alpha [archived]", "Middle"}));
  }
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  // Compares whole entries, so ids and archived flags must survive the reopen along with the
  // names.
  EXPECT_EQ(s->partitions().list(true).value(), all_before);
  EXPECT_EQ(s->partitions().archived_ids().value(), std::set<ObjectKey>{archived_id});
  // A key made after the reopen still sorts after every earlier partition.
  const PartitionEntry later = create_or_die(*s, "later");
  // Creation order is the order of the ids. If a reopened store could hand out a smaller id, new
  // partitions would appear among the old ones.
  EXPECT_GT(later.id, all_before.back().id);
  EXPECT_EQ(s->partitions().list(true).value().back(), later);
}

TEST(PartitionsTest, DamagedPartitionRecordCountsAsAbsent) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  const ObjectKey damaged = key_n(9);
  store::DataBody body;
  // The JSON breaks off inside the word false, so it cannot be parsed although the record around
  // it was written properly.
  body.sections.push_back(testing::section(SectionKind::PartitionMeta, "{\"display_name\":\"x\",\"archived\":fa"));
  auto committed = StoreTestPeer(*s).commit_single(store::record_type::kPartition, damaged, body);
  ASSERT_TRUE(committed.ok());
  // Puts the damaged record into the key index, so that its absence below comes from the
  // unreadable body and not from a key the index does not know.
  StoreTestPeer(*s).index_insert(committed->first, committed->second);
  ASSERT_TRUE(
      StoreTestPeer(*s).write_partition_meta(key_n(10), PartitionMetaOnDisk{"trailing", false, std::nullopt}).ok());
  // The call succeeds with no value: damage in one partition is not passed on as an error.
  EXPECT_EQ(s->partitions().meta(damaged).value(), std::nullopt);
  // The readable partition with the higher key is still listed, so the damaged one does not cut
  // the listing short.
  EXPECT_EQ(names_of(s->partitions().list(true)), (std::vector<std::string>{"unsorted", "trailing"}));
  auto resolved = resolve_partition_scope(s->partitions(), damaged.to_id_ref());
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().message(), "no such partition: " + damaged.to_string() +
                                            "; next: call partition_list to see every partition's id, archived "
                                            "ones included");
  // For changes the damaged partition does not exist either, which gives the same error kind as an
  // unknown id.
  EXPECT_EQ(s->partitions().rename(damaged, "y").error().kind(), EngineError::Kind::PartitionNotFound);
}

TEST(PartitionsTest, WritingTheSameMetadataTwiceKeepsTheNewestRecord) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  const PartitionMetaOnDisk meta{"same", false, std::nullopt};
  ASSERT_TRUE(StoreTestPeer(*s).write_partition_meta(key_n(3), meta).ok());
  const auto first = *engine::StoreTestPeer(*s).key_index().get(key_n(3));
  // Writing equal metadata is not skipped at this level; a second record is added and the index
  // moves on to it. Archiving twice writes nothing because archive itself sees that there is
  // nothing to change.
  ASSERT_TRUE(StoreTestPeer(*s).write_partition_meta(key_n(3), meta).ok());
  const auto second = *engine::StoreTestPeer(*s).key_index().get(key_n(3));
  EXPECT_GT(second.lsn, first.lsn);
  EXPECT_EQ(second.record_type, store::record_type::kPartition);
  auto record = s->read_record(second);
  ASSERT_TRUE(record.ok());
  const store::DataBody* body = store::as_data(record->body);
  ASSERT_NE(body, nullptr);
  // Partition records carry a default header; all they hold is in the one section.
  EXPECT_EQ(body->header, store::RecordHeader{});
  ASSERT_EQ(body->sections.size(), 1u);
  // Compared as exact bytes, so the field order counts, and a missing repo identity is written as
  // null instead of being left out.
  EXPECT_EQ(std::string(body->sections[0].bytes.begin(), body->sections[0].bytes.end()),
            "{\"display_name\":\"same\",\"archived\":false,\"repo_identity\":null}");
}

TEST(PartitionsTest, TargetsResolveToScopes) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  const PartitionEntry work = create_or_die(*s, "Work");
  const PartitionEntry old = create_or_die(*s, "Old");
  ASSERT_TRUE(s->partitions().archive(old.id).ok());
  const ObjectKey unknown = key_n(4242);

  // A set scope means that the target resolves; the error text is read only when it is empty.
  struct Case {
    std::string target;
    std::optional<PartitionScope> scope;
    std::string error_text;  // display text when refused
  };
  // An id is written with 26 characters, and 26 zeros spell the nil key, which selects the default
  // partition.
  const std::string zeros(26, '0');
  // Names find active partitions only, while ids reach archived ones too: "Old" is refused, but
  // its id works. Case counts, so "All" is looked up as a name and not found, whereas "all"
  // selects everything. The letter U is not in the ULID alphabet, so the id of 25 zeros and a U
  // has the right length but a wrong character.
  const std::vector<Case> cases = {
      {"all", PartitionScope::all(), ""},
      {"current", PartitionScope::one(ObjectKey{}), ""},
      {"unsorted", PartitionScope::one(ObjectKey{}), ""},
      {"Work", PartitionScope::one(work.id), ""},
      {work.id.to_id_ref(), PartitionScope::one(work.id), ""},
      {old.id.to_id_ref(), PartitionScope::one(old.id), ""},
      {"id:" + zeros, PartitionScope::one(ObjectKey{}), ""},
      {"All", std::nullopt,
       "partition not found: no active partition named \"All\"; next: call partition_list to see the names, or "
       "partition_create to make it"},
      {"Old", std::nullopt,
       "partition not found: no active partition named \"Old\"; next: call partition_list to see the names, or "
       "partition_create to make it"},
      {"id:", std::nullopt,
       "partition not found: \"\" is not a valid partition id: invalid length; next: pass \"id:<ulid>\" using an "
       "id from partition_list"},
      {"id:" + std::string(25, '0') + "U", std::nullopt,
       "partition not found: \"" + std::string(25, '0') +
           "U\" is not a valid partition id: invalid character; next: pass \"id:<ulid>\" using an id from "
           "partition_list"},
      {unknown.to_id_ref(), std::nullopt,
       "partition not found: no such partition: " + unknown.to_string() +
           "; next: call partition_list to see every partition's id, archived ones included"},
      {"none", std::nullopt,
       "reserved partition name: \"none\" is a reserved word, not a partition name, so it can't select a partition "
       "by name here; a partition created with that name before it was reserved is reachable only by id: pass "
       "\"id:<ulid>\" (get the id from partition_list)"},
      {"all_active", std::nullopt,
       "reserved partition name: \"all_active\" is a reserved word, not a partition name, so it can't select a "
       "partition by name here; a partition created with that name before it was reserved is reachable only by "
       "id: pass \"id:<ulid>\" (get the id from partition_list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto resolved = resolve_partition_scope(s->partitions(), c.target);
    if (c.scope) {
      ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
      EXPECT_EQ(*resolved, *c.scope);
    } else {
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error().to_string(), c.error_text);
    }
  }
}

TEST(PartitionsTest, CurrentPartitionMustExistAndIsWhatCurrentMeans) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  const PartitionEntry old = create_or_die(*s, "Old");
  ASSERT_TRUE(s->partitions().archive(old.id).ok());

  auto refused = StoreTestPeer(*s).set_current_partition(key_n(31));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "partition not found: no such partition: " + key_n(31).to_string() +
                                             "; next: call partition_list for the current ids");
  // The refused call left the setting alone, so "current" still means the default partition.
  EXPECT_EQ(resolve_partition_scope(s->partitions(), "current").value(), PartitionScope::one(ObjectKey{}));

  // An archived partition may be made current; only its existence is required.
  ASSERT_TRUE(StoreTestPeer(*s).set_current_partition(old.id).ok());
  EXPECT_EQ(resolve_partition_scope(s->partitions(), "current").value(), PartitionScope::one(old.id));
  // The nil key is accepted although the default partition has no record, and so leads back to the
  // start.
  ASSERT_TRUE(StoreTestPeer(*s).set_current_partition(ObjectKey{}).ok());
  EXPECT_EQ(resolve_partition_scope(s->partitions(), "current").value(), PartitionScope::one(ObjectKey{}));
}

TEST(PartitionsTest, UniqueNamesCountPastTakenAndReservedNames) {
  TempDir dir;
  auto s = open_or_die(dir.path());
  ASSERT_TRUE(s);
  create_or_die(*s, "Work");
  create_or_die(*s, "Work (2)");
  const PartitionEntry home = create_or_die(*s, "Home");
  ASSERT_TRUE(s->partitions().archive(home.id).ok());

  // The counter starts at 2 and goes up until a name is free: "Work" and "Work (2)" exist, so
  // "Work" becomes "Work (3)". The number is added to the whole name and an existing one is not
  // raised, so "Work (2)" becomes "Work (2) (2)". Home is archived, which leaves its name free.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Work", "Work (3)"}, {"none", "none (2)"},     {"Home", "Home"},
      {"unsorted", "unsorted (2)"}, {"Work (2)", "Work (2) (2)"}, {"New", "New"},
  };
  for (const auto& [wanted, expected] : cases) {
    auto name = StoreTestPeer(*s).unique_partition_name(wanted);
    ASSERT_TRUE(name.ok()) << wanted;
    EXPECT_EQ(*name, expected) << wanted;
  }
  // Counting cannot help here: "id:x (2)" would still start with id:, so the name is refused
  // instead.
  auto reserved = StoreTestPeer(*s).unique_partition_name("id:x");
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error().kind(), EngineError::Kind::ReservedPartitionName);
}

// The key must be in the index. If the record cannot be read, the test is marked as failed and an
// empty body is returned, so the caller's comparisons still run.
store::DataBody stored_body(const Store& s, const ObjectKey& key) {
  auto record = s.read_record(*engine::StoreTestPeer(s).key_index().get(key));
  EXPECT_TRUE(record.ok());
  return record.ok() ? *store::as_data(record->body) : store::DataBody{};
}

TEST(PartitionsTest, MovingAMemoryRewritesOnlyItsPartition) {
  TempDir dir;
  // Declared before the store and so destroyed after it, since the store reports to this record
  // while it is open.
  testing::SyncRecord sync = shared_read_only();
  auto& journal = sync.journal;
  auto s = open_or_die(dir.path(), testing::fixed_embedder(), testing::recording_sync_environment(sync));
  ASSERT_TRUE(s);
  const PartitionEntry work = create_or_die(*s, "Work");
  testing::remember_range(*s, 1, 1);
  const ObjectKey memory = key_n(1);
  const store::DataBody original = stored_body(*s, memory);
  // Drops the lines of the setup, so that the comparison below sees only what the move wrote.
  journal.clear();

  auto moved = StoreTestPeer(*s).move_memory_to_partition(memory, work.id);
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  // The result is the partition the memory came from. A nil key inside the optional means the
  // default partition, which is different from an empty optional, where nothing moved.
  EXPECT_EQ(*moved, std::optional<ObjectKey>(ObjectKey{}));
  store::DataBody now = stored_body(*s, memory);
  EXPECT_EQ(now.header, original.header);
  EXPECT_EQ(decode_partition_section(now.sections), work.id);
  ASSERT_EQ(now.sections.size(), original.sections.size() + 1);
  EXPECT_EQ(now.sections.back().kind, kind_byte(SectionKind::Partition));
  // All earlier sections are unchanged and in the same order; the partition section was added
  // behind them.
  EXPECT_EQ(std::vector<store::Section>(now.sections.begin(), now.sections.end() - 1), original.sections);
  // The filter index must follow at once, or searches limited to a partition would still find the
  // memory in its old place.
  EXPECT_EQ(engine::StoreTestPeer(*s).derived().filter_index->at(memory).partition_id, work.id);
  EXPECT_EQ(journal, (std::vector<std::pair<JournalKind, ObjectKey>>{{JournalKind::Memory, memory}}));
  testing::expect_indexes_agree(*s);

  // Already there: nothing written.
  const uint64_t highest = engine::StoreTestPeer(*s).key_index().highest_lsn();
  // An empty result, not an error: the memory is already in the target.
  EXPECT_EQ(StoreTestPeer(*s).move_memory_to_partition(memory, work.id).value(), std::nullopt);
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().highest_lsn(), highest);

  // Into a partition shared read-only: refused, nothing written.
  auto refused = StoreTestPeer(*s).move_memory_to_partition(memory, read_only_partition());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Config);
  // Neither the move to the same place nor the refused one has written a record since the number
  // was taken.
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().highest_lsn(), highest);

  // Back to the default partition: the partition section goes away.
  EXPECT_EQ(StoreTestPeer(*s).move_memory_to_partition(memory, ObjectKey{}).value(),
            std::optional<ObjectKey>(work.id));
  // Header and sections are equal to the first record, so moving there and back leaves no trace in
  // the content.
  EXPECT_EQ(stored_body(*s, memory), original);
  EXPECT_EQ(engine::StoreTestPeer(*s).derived().filter_index->at(memory).partition_id, ObjectKey{});

  // Unknown keys move nothing.
  EXPECT_EQ(StoreTestPeer(*s).move_memory_to_partition(key_n(999), work.id).value(), std::nullopt);
}

TEST(PartitionsTest, WritesAreJournaledOnlyWhenSyncIsOnAndNotApplying) {
  TempDir dir;
  testing::SyncRecord sync = shared_read_only();
  auto& journal = sync.journal;
  auto s = open_or_die(dir.path(), testing::fixed_embedder(), testing::recording_sync_environment(sync));
  ASSERT_TRUE(s);
  const PartitionEntry work = create_or_die(*s, "Work");
  ASSERT_TRUE(s->partitions().rename(work.id, "Job").ok());
  ASSERT_TRUE(s->partitions().archive(work.id).ok());
  ASSERT_TRUE(s->partitions().archive(work.id).ok());  // no write, no line
  ASSERT_TRUE(s->partitions().restore(work.id).ok());
  ASSERT_FALSE(s->partitions().create("Job").ok());
  const JournalKind p = JournalKind::Partition;
  // Four lines for six calls: create, rename, archive and restore each wrote a record. The second
  // archive had nothing to change and the second create was refused as a duplicate.
  EXPECT_EQ(journal, (std::vector<std::pair<JournalKind, ObjectKey>>{{p, work.id}, {p, work.id}, {p, work.id},
                                                                      {p, work.id}}));

  journal.clear();
  // While changes from sync are being applied, writes must not be journaled, or they would be sent
  // out again as local changes.
  StoreTestPeer(*s).set_applying_synced_operations(true);
  ASSERT_TRUE(s->partitions().create("Synced").ok());
  // Switched off again before the checks below, so that an empty journal there is due to the
  // refusals.
  StoreTestPeer(*s).set_applying_synced_operations(false);
  EXPECT_TRUE(journal.empty());

  // A partition shared read-only refuses changes before anything else.
  ASSERT_TRUE(StoreTestPeer(*s)
                  .write_partition_meta(read_only_partition(), PartitionMetaOnDisk{"Shared", false, std::nullopt})
                  .ok());
  // The peer has just written to the read-only partition, which gives it a real record: the
  // refusals below are then not simply for an unknown id. Clearing removes any line that write
  // left.
  journal.clear();
  const uint64_t highest = engine::StoreTestPeer(*s).key_index().highest_lsn();
  EXPECT_EQ(s->partitions().rename(read_only_partition(), "Mine").error().kind(), EngineError::Kind::Config);
  EXPECT_EQ(s->partitions().archive(read_only_partition()).error().kind(), EngineError::Kind::Config);
  EXPECT_EQ(s->partitions().restore(read_only_partition()).error().kind(), EngineError::Kind::Config);
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().highest_lsn(), highest);
  EXPECT_TRUE(journal.empty());
}

TEST(PartitionsTest, FailedCommitChangesNothingAndLaterWritesAreRefused) {
  TempDir dir;
  testing::SyncRecord sync = shared_read_only();
  auto& journal = sync.journal;
  // The environment holds only a pointer to it, so it is declared before the store and outlives
  // it.
  store::testing::FaultyFileSystem faulty;
  StoreEnvironment env = testing::recording_sync_environment(sync);
  env.file_system = &faulty;
  auto s = open_or_die(dir.path(), testing::fixed_embedder(), env);
  ASSERT_TRUE(s);
  const PartitionEntry work = create_or_die(*s, "Work");
  journal.clear();

  // Writes are numbered from 0, so the count so far is the number of the next one. After 12
  // writes, 0 to 11 are done and number 12 fails, which is the first write of the create below.
  faulty.plan.fail_write_at = faulty.writes.load();
  auto failed = s->partitions().create("Home");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Io);
  // Ends the injected fault, so the refusal further down comes from the store's own state and not
  // from another failed write.
  faulty.plan.fail_write_at = -1;
  EXPECT_TRUE(journal.empty());
  // The listing does not show Home: a partition becomes visible only once its record is committed.
  EXPECT_EQ(names_of(s->partitions().list(true)), (std::vector<std::string>{"unsorted", "Work"}));

  // The poisoned store refuses every later partition write.
  auto refused = s->partitions().archive(work.id);
  ASSERT_FALSE(refused.ok());
  // A different kind from the first failure: Io reports the write that broke, RecoveryRequired
  // each attempt after it.
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::RecoveryRequired);
  // Reading still works on the poisoned store, and the refused archive left no mark on the
  // partition.
  EXPECT_FALSE(s->partitions().meta(work.id).value()->archived);
  EXPECT_TRUE(journal.empty());
}

TEST(PartitionsTest, MovingOutOfAReadOnlyPartitionIsRefused) {
  TempDir dir;
  testing::SyncRecord sync = shared_read_only();
  auto& journal = sync.journal;
  auto s = open_or_die(dir.path(), testing::fixed_embedder(), testing::recording_sync_environment(sync));
  ASSERT_TRUE(s);
  testing::MemoryDraft draft = testing::plain_memory(1);
  // The memory is committed directly through the peer, so that it starts out inside the read-only
  // partition.
  draft.partition = read_only_partition();
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key_n(1), testing::memory_body(draft));
  ASSERT_TRUE(StoreTestPeer(*s).commit(std::move(group)).ok());
  const uint64_t highest = engine::StoreTestPeer(*s).key_index().highest_lsn();
  journal.clear();
  // The target is the default partition, which is writable, so the refusal can only come from the
  // partition the memory is leaving.
  auto refused = StoreTestPeer(*s).move_memory_to_partition(key_n(1), ObjectKey{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Config);
  EXPECT_EQ(engine::StoreTestPeer(*s).key_index().highest_lsn(), highest);
  // The index still shows the old partition, so the refusal came before any change in memory as
  // well as on disk.
  EXPECT_EQ(engine::StoreTestPeer(*s).derived().filter_index->at(key_n(1)).partition_id, read_only_partition());
  EXPECT_TRUE(journal.empty());
}

}  // namespace
}  // namespace tq::engine
