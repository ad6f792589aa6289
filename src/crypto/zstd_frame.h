// zstd as the sealed formats use it: one frame written at a level (whole,
// or streamed from a text that arrives in pieces), and reading that never
// grows its output past a cap, however much a frame claims or its blocks
// expand, so a small sealed object cannot make this computer allocate
// without bound. Pure; touches nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "crypto/bytes.h"

namespace tq::crypto {

inline constexpr int kZstdLevel = 3;

// Room enough for the frame of a text of this length.
size_t zstd_frame_bound(size_t plaintext_bytes);

// Writes one zstd frame of the text into out (zstd_frame_bound long at
// least) and gives its length, or the library's words.
Result<size_t, std::string> zstd_compress_into(ByteView plaintext, std::span<uint8_t> out, int level = kZstdLevel);

// One zstd frame of the text.
Result<Bytes, std::string> zstd_compress(ByteView plaintext, int level = kZstdLevel);

// One level-3 frame of a text that arrives in pieces, in order, compressed
// as the pieces come. The frame declares no content size (it is not known
// until the end), which every reader here decodes as a stream under its
// cap. Output past max_frame_bytes is never kept: the frame is given up as
// soon as its output passes that, without the rest of the text. The frame
// is laid `front` bytes into its output, for the caller's framing. With
// `threads` above 0 the text is compressed on that many threads of zstd's
// own beside the caller: still one standard level-3 frame (its bytes differ
// from one thread's), and a library built without threads compresses on the
// caller's thread instead.
class ZstdStreamFrame {
 public:
  ZstdStreamFrame(size_t max_frame_bytes, size_t front, size_t threads = 0);
  ~ZstdStreamFrame();
  ZstdStreamFrame(const ZstdStreamFrame&) = delete;
  ZstdStreamFrame& operator=(const ZstdStreamFrame&) = delete;

  // false once given up; nothing more is taken then. An error holds the
  // library's words.
  Result<bool, std::string> add(ByteView piece);
  // `front` bytes, then the frame of everything added; none once past the
  // limit.
  Result<std::optional<Bytes>, std::string> finish();

 private:
  Result<bool, std::string> compress(ByteView text, bool to_the_end);

  struct Context;
  std::unique_ptr<Context> context_;
  size_t max_frame_bytes_;
  size_t front_;
  bool given_up_ = false;
  Bytes out_;
  size_t out_pos_;
};

enum class ZstdReadFault : uint8_t {
  kDamaged,   // the decoder refused; cause holds its words
  kCutShort,  // the input ends inside a frame
  kTooLarge,  // the output would pass the cap
};

struct ZstdReadError {
  ZstdReadFault fault;
  std::string cause;
};

// Every frame of the stream, one after the other, as long as the output
// stays within cap bytes.
Result<Bytes, ZstdReadError> zstd_read_capped(ByteView compressed, size_t cap);

}  // namespace tq::crypto
