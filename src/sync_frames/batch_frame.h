// The frame both kinds of sealed batch share: a 36-byte header (magic, a
// signed big-endian key version, a fresh 16-byte salt, a fresh 12-byte
// nonce), then ChaCha20-Poly1305 over the compressed body's big-endian
// length, the body's zstd frame (level 3) and zero padding to a multiple of
// 4096 bytes, so the stored size shows only a number of blocks. The
// associated data is the header's first 24 bytes; a body expands to 256 MiB
// at most. One format of the sealed-object layer: each kind brings its
// magic, its key derivation and its sentences. Pure apart from the random
// source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_error.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/sealed_object.h"
#include "crypto/secret.h"

namespace tq::sync_frames {

inline constexpr size_t kFrameBlockBytes = 4096;
// The largest body a batch may expand to.
inline constexpr size_t kMaxBatchBodyBytes = size_t{256} << 20;

using Salt16 = crypto::Salt16;
// The keys this computer holds, by version (vault keys or partition keys).
using HeldKeys = std::map<int32_t, crypto::Secret32>;
// The batch key of one frame, from the held key and the header's salt.
using DeriveBatchKey = std::function<crypto::Secret32(const crypto::Secret32& key, const Salt16& salt)>;

// What tells the two kinds apart: the magic and every sentence of sealing
// and opening.
struct FrameKind {
  std::string_view magic;  // 4 bytes
  std::string_view malformed;
  // "<before><version><after>" for a key version not held.
  std::string_view key_not_held_before;
  std::string_view key_not_held_after;
  bool key_not_held_is_missing;  // else a message for the person
  std::string_view auth_failed;
  std::string_view decompress_failed;  // followed by the cause
  std::string_view too_large;
  std::string_view parse_failed;  // followed by the cause
  std::string_view newer_format;  // "<newer_format><v> is newer than this app."
  std::string_view compress_failed;  // followed by the cause
  std::string_view encrypt_failed;
};

extern const FrameKind kPersonalFrame;  // "TQS1"
extern const FrameKind kSharedFrame;    // "TQT1"

// The sealed-object format of frames of this kind.
crypto::SealedFormat frame_format(const FrameKind& kind);

// The padded plaintext's length for a compressed body of the given length.
size_t padded_length(size_t compressed_length);

// Compresses body, pads, and seals it under the key derived from key.
Result<crypto::Bytes, account::AccountError> seal_frame(const FrameKind& kind, const crypto::Secret32& key,
                                                         int32_t version, const DeriveBatchKey& derive,
                                                         std::string_view body);

// The same, or none when the frame would pass max_sealed_bytes: found
// without compressing much of the body past that point. A frame that fits
// is the frame seal_frame makes.
Result<std::optional<crypto::Bytes>, account::AccountError> seal_frame_within(const FrameKind& kind,
                                                                              const crypto::Secret32& key,
                                                                              int32_t version,
                                                                              const DeriveBatchKey& derive,
                                                                              std::string_view body,
                                                                              size_t max_sealed_bytes);

// A frame whose body arrives in pieces, in order, compressed as they come:
// it opens as seal_frame_within's frame of the whole body does. It is given
// up (sealed as none) as soon as its compressed output passes
// max_sealed_bytes or its body passes kMaxBatchBodyBytes, which every
// reader refuses. Compression runs on `compress_threads` threads beside
// the caller's.
class FrameOfPieces {
 public:
  FrameOfPieces(const FrameKind& kind, size_t max_sealed_bytes, size_t compress_threads = 0);

  // false once given up; nothing more is taken then.
  Result<bool, account::AccountError> add(std::string_view piece);
  Result<std::optional<crypto::Bytes>, account::AccountError> seal(const crypto::Secret32& key, int32_t version,
                                                                   const DeriveBatchKey& derive);

 private:
  const FrameKind& kind_;
  crypto::SealedPiecesWriter writer_;
};

// The frame around an already padded plaintext under fresh salt and nonce
// (the step seal_frame ends with; tests and fuzzing seal their own
// plaintexts with it).
crypto::Bytes seal_padded(const FrameKind& kind, const crypto::Secret32& key, int32_t version,
                          const DeriveBatchKey& derive, crypto::ByteView padded);

// The body's JSON text of a frame of this kind, opened with the held key of
// its version; header_version is set once the header is read.
Result<crypto::Bytes, account::AccountError> open_frame(const FrameKind& kind, const HeldKeys& keys,
                                                       const DeriveBatchKey& derive, crypto::ByteView sealed,
                                                       int32_t& header_version);

}  // namespace tq::sync_frames
