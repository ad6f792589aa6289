// Each frame sealed here and opened by an independent implementation in
// JavaScript (npm @noble/ciphers, @noble/hashes and fzstd, pinned in
// frame_peer/, with zstd frames of its own writing), and sealed there and
// opened here: both sides agree on the layout, the padding, the key
// derivations with their labels and the associated data.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "account/labels.h"
#include "common/run_program.h"
#include "frame_fixture.h"
#include "records/json/json_read.h"
#include "sync_frames/sealed_batch.h"
#include "sync_frames/sealed_key.h"

namespace tq::sync_frames {
namespace {

using crypto::Bytes;
using crypto::to_hex;
using Json = nlohmann::ordered_json;
using namespace testing;

// Turns two hex digits at a time into a byte, so "0aff" gives 0x0a, 0xff. Writing the bound as i +
// 1 < size() keeps the empty string from wrapping around and leaves an odd last digit out. A pair
// that does not start as a number makes std::stoi throw, which fails the test that called it.
Bytes unhex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
std::string hex_text(std::string_view t) { return to_hex(crypto::bytes_of(t)); }

// Runs all the ops in a single node process and returns its array of results, which the tests read
// by the position of each op. Every setup or process failure is recorded with ADD_FAILURE, since
// the fatal gtest macros need a void function, and gives an empty array. Callers therefore assert
// the size before indexing: [] past the end of a const Json is undefined.
Json run_peer(const Json& ops) {
  const std::filesystem::path dir = std::filesystem::path(TQ_SOURCE_DIR) / "tests/sync_frames/frame_peer";
  if (!std::filesystem::exists(dir / "node_modules/@noble/ciphers")) {
    ADD_FAILURE() << "the frame peer is not installed; run scripts/install-npm-peer tests/sync_frames/frame_peer "
                     "(scripts/setup does)";
    return Json::array();
  }
  // With sh -c the arguments after the command become $0 and $1, here the script and the JSON.
  // Quoting them there keeps spaces and quotes in either one intact, and exec makes node's exit
  // status the one that run reports.
  const auto run = tq::testing::run_program("/bin/sh", {"-c", "exec node \"$0\" \"$1\"",
                                                        (dir / "frame_peer.cjs").string(), ops.dump()});
  if (!run.success) {
    ADD_FAILURE() << "peer failed: " << run.err;
    return Json::array();
  }
  Json out = Json::parse(run.out);
  for (const auto& r : out) EXPECT_FALSE(r.contains("error")) << r.dump();
  return out;
}

// The part of a batch request that both directions share; the caller adds "sealed" to open or
// "body" to seal. The key goes over with its label and ids rather than as a derived key, so that
// the peer has to do the derivation itself.
Json batch_op(const char* what, bool shared, const Keys& keys) {
  Json op = {{"do", what}, {"kind", shared ? "shared" : "personal"}};
  if (shared) {
    op["key"] = to_hex(keys.partition.key.view());
    op["version"] = keys.partition.version;
    op["org"] = kOrg;
    op["partition"] = kPartition;
    op["label"] = hex_text(account::kSharedBatchLabel);
  } else {
    op["key"] = to_hex(keys.vault.key.view());
    op["version"] = keys.vault.version;
    op["account"] = kAccount;
    op["label"] = hex_text(account::kSyncBatchLabel);
  }
  return op;
}

// The same for key blobs, with both labels in every request: the caller adds "project_id" and
// "blob" to open, or "name" and "value" to seal.
Json key_op(const char* what, const Keys& keys) {
  return {{"do", what},
          {"key", to_hex(keys.vault.key.view())},
          {"version", keys.vault.version},
          {"account", kAccount},
          {"seal_label", hex_text(account::kSyncedKeySealLabel)},
          {"project_label", hex_text(account::kSyncedKeyProjectLabel)}};
}

TEST(FramePeer, BatchesSealedHereOpenThere) {
  Keys keys;
  auto personal = encrypt_sync_batch(keys.vault, kAccount, kDevice, sample_ops());
  auto shared = encrypt_shared_batch(keys.partition, kOrg, kPartition, kDevice, kAccount, sample_ops());
  ASSERT_TRUE(personal.ok() && shared.ok());
  Json a = batch_op("open_batch", false, keys);
  a["sealed"] = to_hex(personal.value());
  Json b = batch_op("open_batch", true, keys);
  b["sealed"] = to_hex(shared.value());
  // A base is compressed as a stream of its pieces: a frame that declares
  // no size, over more than one piece and more than one zstd block.
  std::vector<records::SyncOp> base_ops;
  // n % 3 walks through create, tombstone and partition, so get_if is null for two ops in three
  // and those stay as they are. The creates, at n = 0, 3, ... 1299, get a text of their own.
  for (size_t n = 0; n < 1300; ++n) {
    records::SyncOp op = sample_ops()[n % sample_ops().size()];
    if (auto* create = std::get_if<records::SyncOp::Create>(&op.value)) create->text = "base line " + std::to_string(n);
    base_ops.push_back(std::move(op));
  }
  auto base = encrypt_sync_base(keys.vault, kAccount, kDevice, base_ops);
  // The result holds an optional, so both layers are checked before ** unwraps them.
  ASSERT_TRUE(base.ok() && base->has_value());
  Json c = batch_op("open_batch", false, keys);
  c["sealed"] = to_hex(**base);
  // One compressed on threads of zstd's own, long enough for several of
  // their jobs: still one standard frame.
  std::vector<records::SyncOp> threaded_ops;
  // A third of these, 20,000, are creates with over 400 characters of text each, which makes the
  // body more than 8 MB. The filler letter changes with n: op 9 gets 400 times "b".
  for (size_t n = 0; n < 60'000; ++n) {
    records::SyncOp op = sample_ops()[n % sample_ops().size()];
    if (auto* create = std::get_if<records::SyncOp::Create>(&op.value))
      create->text = "threaded base line " + std::to_string(n) + std::string(400, "abcdefgh"[n % 8]);
    threaded_ops.push_back(std::move(op));
  }
  auto threaded = encrypt_sync_base(keys.vault, kAccount, kDevice, threaded_ops, {}, 3);
  ASSERT_TRUE(threaded.ok() && threaded->has_value());
  Json d = batch_op("open_batch", false, keys);
  d["sealed"] = to_hex(**threaded);
  // The order here fixes the indices below: 1 is the shared frame, the other three are personal.
  const Json out = run_peer(Json::array({a, b, c, d}));
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i]["magic"], i == 1 ? "TQT1" : "TQS1");
    // The fixture gives the vault and partition keys different versions, so a mix-up of the two
    // would show here.
    EXPECT_EQ(out[i]["version"], i == 1 ? 2 : 3);
    if (i < 2) EXPECT_EQ(out[i]["padded"], 4096);
    EXPECT_EQ(out[i]["padding_zero"], true);
  }
  // The body the peer read is the writer's compact form, members in order.
  const auto ops_text = [](const std::vector<records::SyncOp>& list) {
    // The opening bracket makes the size 1, so only ops after the first get a comma, and an empty
    // list gives "[]".
    std::string ops = "[";
    for (const auto& op : list) ops += (ops.size() > 1 ? "," : "") + records::write_sync_op(op);
    return ops + "]";
  };
  const std::string ops = ops_text(sample_ops());
  // Compared as text, not as parsed JSON, so a change in member order or spacing fails too.
  EXPECT_EQ(out[0]["body"], std::string("{\"v\":1,\"device\":\"") + kDevice + "\",\"ops\":" + ops + "}");
  EXPECT_EQ(out[1]["body"],
            std::string("{\"v\":1,\"device\":\"") + kDevice + "\",\"account\":\"" + kAccount + "\",\"ops\":" + ops + "}");
  EXPECT_EQ(out[2]["body"], std::string("{\"v\":1,\"device\":\"") + kDevice + "\",\"ops\":" + ops_text(base_ops) + "}");
  // EXPECT_TRUE keeps a mismatch from printing both bodies, which are megabytes long.
  EXPECT_TRUE(out[3]["body"] ==
              std::string("{\"v\":1,\"device\":\"") + kDevice + "\",\"ops\":" + ops_text(threaded_ops) + "}");
}

TEST(FramePeer, BatchesSealedThereOpenHere) {
  Keys keys;
  std::string ops = "[";
  for (const auto& op : sample_ops()) ops += (ops.size() > 1 ? "," : "") + records::write_sync_op(op);
  ops += "]";
  Json a = batch_op("seal_batch", false, keys);
  a["body"] = std::string("{\"v\":1,\"device\":\"") + kDevice + "\",\"ops\":" + ops + "}";
  Json b = batch_op("seal_batch", true, keys);
  b["body"] = std::string("{\"v\":1,\"device\":\"") + kDevice + "\",\"account\":\"" + kAccount + "\",\"ops\":" + ops + "}";
  // A body of more than one 128 KiB zstd block, in blocks of the peer's own.
  Json big = batch_op("seal_batch", false, keys);
  big["body"] = std::string("{\"v\":1,\"device\":\"") + kDevice + "\",\"ops\":[]}";
  // Two blocks of 131072 bytes hold 262144, so this body needs at least three.
  big["pad_spaces"] = 300000;
  const Json out = run_peer(Json::array({a, b, big}));
  ASSERT_EQ(out.size(), 3u);

  auto personal = decrypt_sync_batch(keys.vaults(), kAccount, unhex(out[0]["sealed"]));
  ASSERT_TRUE(personal.ok()) << personal.error().display();
  EXPECT_EQ(personal->ops, sample_ops());
  EXPECT_EQ(personal->device, kDevice);
  EXPECT_EQ(personal->key_version, 3);
  auto shared = decrypt_shared_batch(keys.partitions(), kOrg, kPartition, unhex(out[1]["sealed"]));
  ASSERT_TRUE(shared.ok()) << shared.error().display();
  EXPECT_EQ(shared->ops, sample_ops());
  EXPECT_EQ(shared->account, kAccount);
  EXPECT_EQ(shared->key_version, 2);
  const Bytes big_sealed = unhex(out[2]["sealed"]);
  // Past the first 52 bytes the length must be a multiple of 4096: 8244 passes, as 8192 is left,
  // while 8192 itself does not.
  EXPECT_EQ((big_sealed.size() - 52) % 4096, 0u);
  auto large = decrypt_sync_batch(keys.vaults(), kAccount, big_sealed);
  ASSERT_TRUE(large.ok()) << large.error().display();
  EXPECT_TRUE(large->ops.empty());
}

// One peer run covers three things: opening a blob sealed here, sealing one to be opened here, and
// hashing a value. The name's id is compared in both directions as well, since each side derives
// it from the name and the vault key.
TEST(FramePeer, KeyBlobsBothWays) {
  Keys keys;
  const std::string name = "OPENAI_API_KEY";
  // The accented letters take two bytes each in UTF-8, so a side that counted or cut by characters
  // would not get the same value back.
  const std::string value = "sk-\xC3\xA9t\xC3\xA9-42";
  auto blob = seal_synced_key(keys.vault, kAccount, name, crypto::bytes_of(value));
  ASSERT_TRUE(blob.ok());
  const std::string id = derive_project_name_key(keys.vault, kAccount, name);
  Json open = key_op("open_key", keys);
  open["project_id"] = id;
  open["blob"] = to_hex(blob.value());
  Json seal = key_op("seal_key", keys);
  seal["name"] = "GITHUB_TOKEN";
  seal["value"] = value;
  const std::string salt = "00112233445566778899aabbccddeeff";
  const Json hash = {{"do", "value_hash"}, {"salt", salt}, {"account", kAccount}, {"name", name}, {"value", value}};
  const Json out = run_peer(Json::array({open, seal, hash}));
  ASSERT_EQ(out.size(), 3u);

  EXPECT_EQ(out[0]["version"], 3);
  EXPECT_EQ(out[0]["name"], name);
  EXPECT_EQ(out[0]["value"], value);
  EXPECT_EQ(out[0]["project_id_of_name"], id);

  EXPECT_EQ(out[1]["project_id"], derive_project_name_key(keys.vault, kAccount, "GITHUB_TOKEN"));
  // Opened under the id the peer sent, which the line above has compared with the one derived
  // here.
  auto opened = open_synced_key(keys.vaults(), kAccount, out[1]["project_id"].get<std::string>(),
                                unhex(out[1]["blob"]));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(opened->name, "GITHUB_TOKEN");
  EXPECT_EQ(text(opened->value.view()), value);

  // Both sides get the salt as the same hex text, and must treat it alike for the hashes to match.
  EXPECT_EQ(out[2]["hash"], synced_value_hash(salt, kAccount, name, crypto::bytes_of(value)));
}

}  // namespace
}  // namespace tq::sync_frames
