// What the frame tests share: keys and ids of one account and one shared
// partition, a few operations of every kind, and byte surgery on frames.
#pragma once

#include <string>
#include <vector>

#include "account/key_derivation.h"
#include "crypto/bytes.h"
#include "crypto/secret.h"
#include "records/sync_records.h"
#include "sync_frames/batch_frame.h"

namespace tq::sync_frames::testing {

inline constexpr char kAccount[] = "01JACCOUNTAAAAAAAAAAAAAAAA";
inline constexpr char kOtherAccount[] = "01JACCOUNTBBBBBBBBBBBBBBBB";
inline constexpr char kOrg[] = "01JORGAAAAAAAAAAAAAAAAAAAA";
inline constexpr char kPartition[] = "01JPARTAAAAAAAAAAAAAAAAAAA";
inline constexpr char kDevice[] = "3f1c0a5b8e7d6c4b2a1908f7e6d5c4b3a29180f7e6d5c4b3a29180f7e6d5c4b3";

struct Keys {
  account::VaultKey vault{crypto::random_secret32(), 3};
  account::PartitionKey partition{crypto::random_secret32(), 2};
  HeldKeys vaults() const { return {{vault.version, vault.key}}; }
  HeldKeys partitions() const { return {{partition.version, partition.key}}; }
};

inline std::vector<records::SyncOp> sample_ops() {
  records::SyncOp::Create create;
  create.key = "01JKEYAAAAAAAAAAAAAAAAAAAA";
  create.t = 1760000000123;
  create.partition = kPartition;
  create.text = "the kettle is in the \"blue\" cupboard \xE2\x80\x94 caf\xC3\xA9";
  create.tags = {"home", "kitchen"};
  create.block_type = 1;
  create.edges_out = {{"01JKEYBBBBBBBBBBBBBBBBBBBB", "relates_to"}};
  create.embedding = "AAA8";
  create.model_id = "0123456789abcdef0123456789abcdef";
  create.dim = 1;
  records::SyncOp::Tombstone gone{"01JKEYCCCCCCCCCCCCCCCCCCCC", 1760000000999};
  records::SyncOp::Partition part{kPartition, 1760000000500, "Kitchen", false, std::nullopt};
  return {records::SyncOp{create}, records::SyncOp{gone}, records::SyncOp{part}};
}

// The bytes with one bit of byte at changed.
inline crypto::Bytes flipped(crypto::Bytes bytes, size_t at) {
  bytes.at(at) ^= 0x01;
  return bytes;
}

inline std::string text(crypto::ByteView bytes) { return crypto::text_of(bytes); }

}  // namespace tq::sync_frames::testing
