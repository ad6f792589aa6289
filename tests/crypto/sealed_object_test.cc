// The sealed-object layer under every stored format: each header byte bound
// by the tag in every layout, what each packing's reader refuses and where
// its cap falls, the zstd reader's cap against a frame that claims nothing
// and expands far and against one that holds other than it declares, frames
// and seals of pieces compressed as they come, and the streamed seal against
// the one-shot cipher.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/zstd_bomb.h"
#include "crypto/aead.h"
#include "crypto/aead_stream.h"
#include "crypto/sealed_object.h"
#include "crypto/sealed_stream.h"
#include "crypto/zstd_frame.h"

namespace tq::crypto {
namespace {

// Byte i is fill + i, wrapping past 255, so key_of(1) and key_of(2) differ in each byte while
// equal fills give equal keys.
Secret32 key_of(uint8_t fill) {
  Secret32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(fill + i);
  return key;
}

// Compressible text: the 15-character phrase repeats, each copy shifted by 0, 1 or 2, so the bytes
// recur after 45. Byte 0 is 's' and byte 15 is 't'. The index i % 15 stops short of the literal's
// terminating null.
Bytes text_bytes(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>("sealed objects "[i % 15] + (i / 15) % 3);
  return out;
}

using tq::testing::zstd_rle_bomb;

struct Format {
  const char* name;
  SealedFormat format;
};

// Four packings, one format each, between them binding the header in three ways. The order
// matters: the test of sealed pieces takes index 1 as the blocks format and index 0 as one that
// its writer refuses.
const Format kFormats[] = {
    {"nonce, zstd", {SealedHeaderLayout::kNonce, {}, HeaderInTag::kNone, SealedPacking::kZstd}},
    {"versioned, before nonce, blocks",
     {SealedHeaderLayout::kVersionedSalt, "TST1", HeaderInTag::kBeforeNonce, SealedPacking::kZstdBlocks}},
    {"versioned, before nonce, as is",
     {SealedHeaderLayout::kVersionedSalt, "TST2", HeaderInTag::kBeforeNonce, SealedPacking::kAsIs}},
    {"versioned, whole, units",
     {SealedHeaderLayout::kVersionedSalt, "TST3", HeaderInTag::kWhole, SealedPacking::kZstdOrStoredUnits}},
};

TEST(SealedObject, EveryByteIsBoundAndTheMagicIsCheckedFirst) {
  const Bytes extra = {'n', 'a', 'm', 'e'};
  const Bytes plaintext = text_bytes(3000);
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.name);
    const Secret32 key = key_of(1);
    auto sealed = seal_in_format(f.format, key, fresh_sealed_header(5), extra, plaintext, 2);
    ASSERT_TRUE(sealed.ok());
    // The cap is the plaintext's exact size, so this also shows that padding does not count
    // against it.
    auto opened = open_in_format(f.format, key, *sealed, extra, plaintext.size());
    ASSERT_TRUE(opened.ok()) << static_cast<int>(opened.error().fault);
    EXPECT_EQ(*opened, plaintext);
    auto header = read_sealed_header(f.format, *sealed);
    ASSERT_TRUE(header.ok());
    if (f.format.layout == SealedHeaderLayout::kVersionedSalt) {
      EXPECT_EQ(header->key_version, 5u);
    }

    // Without a magic this is 0, and a failed tag is expected from the first byte on. With a
    // four-byte magic, bytes 0 to 3 give kMalformed and byte 4, the first of the key version,
    // gives kNotAuthentic.
    const size_t magic_bytes = f.format.magic.size();
    for (size_t at = 0; at < sealed->size(); ++at) {
      // Each round flips one bit in a fresh copy, so header, body, padding and tag are tried a
      // byte at a time. A nonce left out of the associated data is still covered, because changing
      // it changes the tag the cipher computes.
      Bytes altered = *sealed;
      altered[at] ^= 0x20;
      auto refused = open_in_format(f.format, key, altered, extra, plaintext.size());
      ASSERT_FALSE(refused.ok()) << at;
      ASSERT_EQ(refused.error().fault, at < magic_bytes ? SealedFault::kMalformed : SealedFault::kNotAuthentic) << at;
    }
    // The extra data is not stored in the object, so a caller that leaves it out must fail just as
    // one with a wrong key does.
    EXPECT_EQ(open_in_format(f.format, key, *sealed, {}, plaintext.size()).error().fault, SealedFault::kNotAuthentic);
    EXPECT_EQ(open_in_format(f.format, key_of(2), *sealed, extra, plaintext.size()).error().fault,
              SealedFault::kNotAuthentic);
    // Shorter than header and tag is malformed before any key is tried.
    const size_t shortest = sealed_min_bytes(f.format);
    // One byte under the minimum is 27 for the nonce-only format and 51 for the versioned ones.
    EXPECT_EQ(read_sealed_header(f.format, ByteView(*sealed).first(shortest - 1)).error().fault,
              SealedFault::kMalformed);
  }
}

TEST(SealedObject, HeadersAreLaidOutAsStored) {
  SealedHeader header;
  // Four different bytes show the order: the version is stored high byte first, as 01 02 03 04.
  header.key_version = 0x01020304;
  header.salt.fill(0xaa);
  header.nonce.fill(0xbb);
  const SealedFormat versioned = {SealedHeaderLayout::kVersionedSalt, "ABCD", HeaderInTag::kBeforeNonce,
                                  SealedPacking::kAsIs};
  EXPECT_EQ(to_hex(write_sealed_header(versioned, header)),
            "4142434401020304aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbb");
  // kBeforeNonce binds the first 24 bytes (magic 4, version 4, salt 16) and the caller's extra
  // data follows directly, here 'x' as 78.
  EXPECT_EQ(to_hex(sealed_associated_data(versioned, write_sealed_header(versioned, header), bytes_of("x"))),
            "4142434401020304aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa78");
  const SealedFormat nonce_only = {SealedHeaderLayout::kNonce, {}, HeaderInTag::kNone, SealedPacking::kZstd};
  // This layout stores the nonce alone; the version and salt set above leave no trace.
  EXPECT_EQ(to_hex(write_sealed_header(nonce_only, header)), "bbbbbbbbbbbbbbbbbbbbbbbb");
  // The minimum is the header plus a 16-byte tag: 12 + 16 = 28 here, and 4 + 4 + 16 + 12 + 16 = 52
  // for the versioned layout.
  EXPECT_EQ(sealed_min_bytes(nonce_only), 28u);
  EXPECT_EQ(sealed_min_bytes(versioned), 52u);
}

Bytes packed(SealedPacking packing, const Bytes& plaintext) { return pack_for_sealing(packing, plaintext).value(); }

TEST(SealedObject, UnpackingRefusalsAndTheCapOfEveryPacking) {
  const Bytes text = text_bytes(5000);  // compresses
  // The blocks packing is taken to hold this very frame, so its size also gives the length that
  // the cut case below shortens.
  const Bytes frame = zstd_compress(text).value();
  Bytes cut_blocks = packed(SealedPacking::kZstdBlocks, text);
  const uint32_t one_short = static_cast<uint32_t>(frame.size() - 1);  // the frame then ends early
  // Overwrites the leading four-byte length, high byte first. The shorter length still lies inside
  // the body, so the length check passes and the fault must come from the zstd reader.
  for (int i = 0; i < 4; ++i) cut_blocks[i] = static_cast<uint8_t>(one_short >> (24 - 8 * i));
  Bytes long_length = packed(SealedPacking::kZstdBlocks, text);
  // The second byte of the length: 0x10 there makes it at least 0x100000, or 1 MiB, far past the
  // padded body of a 5000-byte text.
  long_length[1] = 0x10;
  Bytes unknown_form = packed(SealedPacking::kZstdOrStoredUnits, text);
  // Byte 0 names the form, 0 being the stored one, as the padding test checks; 2 stands for no
  // form and must be refused.
  unknown_form[0] = 2;
  // Three bytes are kept as they are, since a zstd frame's magic number alone takes four.
  Bytes stored = packed(SealedPacking::kZstdOrStoredUnits, Bytes{1, 2, 3});
  Bytes stored_long = stored;
  // The length follows the form byte, high byte first, so 3 becomes 0x7f000003. Its case has a cap
  // of SIZE_MAX, which leaves the length as the only reason to refuse.
  stored_long[1] = 0x7f;
  Bytes damaged = frame;
  // This breaks the frame's magic number, so the input is damaged rather than cut short, unlike
  // the empty input among the cases.
  damaged[0] ^= 0xff;

  struct Case {
    const char* what;
    SealedPacking packing;
    Bytes body;
    size_t cap;
    std::optional<SealedFault> fault;  // none: opens to `text`, or to {1, 2, 3} when stored
  };
  // The cap is inclusive for each packing, shown by pairs of cases: the 5000-byte text opens at
  // 5000 and is kTooLarge at 4999, and the stored bytes open at 3 and not at 2.
  const Case cases[] = {
      {"as is at the cap", SealedPacking::kAsIs, text, text.size(), std::nullopt},
      {"as is past the cap", SealedPacking::kAsIs, text, text.size() - 1, SealedFault::kTooLarge},
      {"frame at the cap", SealedPacking::kZstd, frame, text.size(), std::nullopt},
      {"frame past the cap", SealedPacking::kZstd, frame, text.size() - 1, SealedFault::kTooLarge},
      {"frame cut", SealedPacking::kZstd, Bytes(frame.begin(), frame.end() - 1), text.size(),
       SealedFault::kStreamCutShort},
      {"no frame at all", SealedPacking::kZstd, {}, text.size(), SealedFault::kStreamCutShort},
      {"not a frame", SealedPacking::kZstd, damaged, text.size(), SealedFault::kStreamDamaged},
      {"blocks", SealedPacking::kZstdBlocks, packed(SealedPacking::kZstdBlocks, text), text.size(), std::nullopt},
      {"blocks past the cap", SealedPacking::kZstdBlocks, packed(SealedPacking::kZstdBlocks, text), text.size() - 1,
       SealedFault::kTooLarge},
      {"blocks without a length", SealedPacking::kZstdBlocks, {0, 0, 0}, 100, SealedFault::kBodyTooShort},
      {"blocks' length past the end", SealedPacking::kZstdBlocks, long_length, text.size(),
       SealedFault::kBodyLengthWrong},
      {"blocks' frame cut by its length", SealedPacking::kZstdBlocks, cut_blocks, text.size(),
       SealedFault::kStreamCutShort},
      {"units", SealedPacking::kZstdOrStoredUnits, packed(SealedPacking::kZstdOrStoredUnits, text), text.size(),
       std::nullopt},
      {"units past the cap", SealedPacking::kZstdOrStoredUnits, packed(SealedPacking::kZstdOrStoredUnits, text),
       text.size() - 1, SealedFault::kTooLarge},
      {"units without framing", SealedPacking::kZstdOrStoredUnits, {1, 0, 0, 0}, 100, SealedFault::kBodyTooShort},
      {"unknown form", SealedPacking::kZstdOrStoredUnits, unknown_form, text.size(), SealedFault::kUnknownForm},
      {"stored at the cap", SealedPacking::kZstdOrStoredUnits, stored, 3, std::nullopt},
      {"stored past the cap", SealedPacking::kZstdOrStoredUnits, stored, 2, SealedFault::kTooLarge},
      {"stored length past the end", SealedPacking::kZstdOrStoredUnits, stored_long, SIZE_MAX,
       SealedFault::kBodyLengthWrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = unpack_sealed_body(c.packing, c.body, c.cap);
    if (c.fault) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().fault, *c.fault);
    } else {
      ASSERT_TRUE(out.ok()) << static_cast<int>(out.error().fault);
      // The body tells which plaintext to expect: one equal to `stored` holds {1, 2, 3}, and the
      // other accepted ones hold `text`.
      EXPECT_EQ(*out, c.body == stored ? Bytes({1, 2, 3}) : text);
    }
  }
}

// An xorshift generator with a fixed seed: the bytes do not compress, yet are the same in each
// run, and a shorter result is the start of a longer one. The seed must not be zero, or the state
// would stay zero and so would the output.
Bytes noise(size_t n) {
  Bytes out(n);
  uint32_t x = 2463534242u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

TEST(SealedObject, PaddingIsZerosToWholeUnits) {
  const Bytes text = text_bytes(20000);
  const Bytes blocks = packed(SealedPacking::kZstdBlocks, text);
  const size_t frame_bytes = zstd_compress(text).value().size();
  // Four length bytes and the frame, rounded up to 4096: a frame of 4092 bytes would fill one
  // block and one of 4093 would take two.
  EXPECT_EQ(blocks.size(), (frame_bytes + 4 + 4095) / 4096 * 4096);
  for (size_t at = 4 + frame_bytes; at < blocks.size(); ++at) ASSERT_EQ(blocks[at], 0) << at;

  struct Case {
    size_t payload;
    size_t unit;
    size_t units;  // without spare ones
  };
  // Framing takes 5 bytes, so the payloads sit on the edges: 4091 + 5 fills one unit of 4096 and
  // 4092 + 5 needs a second. 65531 + 5 fills sixteen; one byte more passes 65536, where the unit
  // itself becomes 65536 and 65537 bytes take two.
  const Case cases[] = {{4091, 4096, 1}, {4092, 4096, 2}, {65531, 4096, 16}, {65532, 65536, 2}};
  for (const auto& c : cases) {
    const Bytes stored = noise(c.payload);
    // Spare units count modulo 3, so 4 adds one, as 1 does: a payload of 65532 with 4 spare
    // becomes 3 units, or 196608 bytes.
    for (uint8_t spare : {0, 1, 2, 4}) {
      SCOPED_TRACE(std::to_string(c.payload) + " with " + std::to_string(spare) + " spare");
      const Bytes body = pack_for_sealing(SealedPacking::kZstdOrStoredUnits, stored, spare).value();
      EXPECT_EQ(body[0], 0) << "noise is stored as it is";
      EXPECT_EQ(body.size(), c.unit * (c.units + spare % 3));
      for (size_t at = 5 + c.payload; at < body.size(); ++at) ASSERT_EQ(body[at], 0) << at;
    }
  }
}

// A limit on the sealed size: an object that fits is the very bytes an
// unlimited seal makes (the capped compression has less room than the
// plaintext could need), and one past it is refused, whether the frame
// passes the limit early (noise) or only at its end.
TEST(SealedObject, ALimitKeepsWhatFitsByteForByteAndRefusesTheRest) {
  const Secret32 key = key_of(9);
  SealedHeader header;
  // One fixed header serves all the seals, because another salt or nonce would change the bytes
  // and the limited seal could not equal the unlimited one.
  header.key_version = 3;
  header.salt.fill(0x5a);
  header.nonce.fill(0x17);
  // The frame stays small over 6 MiB of text, and the 3 MiB of noise behind it then makes it grow
  // late in the input.
  Bytes mixed = text_bytes(6 << 20);
  const Bytes tail = noise(3 << 20);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  struct Case {
    const char* name;
    Bytes plaintext;
  };
  const Case cases[] = {
      {"compresses far", text_bytes(8 << 20)},
      {"noise", noise(4 << 20)},
      {"compresses, then noise", mixed},
  };
  for (const Format& f : kFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      const Bytes whole = seal_in_format(f.format, key, header, {}, c.plaintext).value();
      auto fits = seal_in_format(f.format, key, header, {}, c.plaintext, 0, whole.size());
      ASSERT_TRUE(fits.ok());
      EXPECT_EQ(*fits, whole);
      // Blocks grow 4096 bytes at a time, so the next smaller size such an object can have is a
      // whole block less.
      const size_t step = f.format.packing == SealedPacking::kZstdBlocks ? 4096 : 1;
      auto over = seal_in_format(f.format, key, header, {}, c.plaintext, 0, whole.size() - step);
      ASSERT_FALSE(over.ok());
      EXPECT_EQ(over.error().fault, SealedFault::kTooLargeToSeal);
      auto far_over = seal_in_format(f.format, key, header, {}, c.plaintext, 0, whole.size() / 3);
      ASSERT_FALSE(far_over.ok());
      EXPECT_EQ(far_over.error().fault, SealedFault::kTooLargeToSeal);
    }
  }
}

TEST(ZstdRead, TheCapHoldsAgainstAFrameThatClaimsNoSize) {
  // Each of the 8 blocks expands to 128 KiB, 1048576 bytes together. That size is accepted as the
  // cap and one byte less is refused, which must come from counting the output, as the frame
  // claims no size.
  const size_t expands_to = 8 * 128 * 1024;
  auto exact = zstd_read_capped(zstd_rle_bomb(8), expands_to);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), expands_to);
  EXPECT_EQ(zstd_read_capped(zstd_rle_bomb(8), expands_to - 1).error().fault, ZstdReadFault::kTooLarge);
  // 512 MiB from 16 KiB stops at a 1 MiB cap.
  EXPECT_EQ(zstd_read_capped(zstd_rle_bomb(4096), size_t{1} << 20).error().fault, ZstdReadFault::kTooLarge);
  // No input is not the same as an empty frame: zero bytes are cut short, while nothing,
  // compressed, is a whole frame that reads even under a cap of 0.
  EXPECT_EQ(zstd_read_capped({}, 0).error().fault, ZstdReadFault::kCutShort);
  auto empty = zstd_read_capped(zstd_compress({}).value(), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// A single-segment zstd frame (RFC 8878) that declares `declared` bytes and
// holds the raw blocks `blocks`, ended by an empty raw last block.
Bytes frame_declaring(uint32_t declared, const std::vector<std::string>& blocks) {
  // The descriptor 0xa0 also announces no checksum, so the declared size is the one thing in these
  // frames that can disagree with the content.
  Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0xa0};  // a four-byte content size, no window
  // Low byte first, unlike the sealed header's version: 10 becomes 0a 00 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(declared >> (8 * i)));
  const auto block_header = [&](uint32_t size, bool last) {
    // Bit 0 marks the last block, bits 1 and 2 stay zero for a raw one, and the size starts at bit
    // 3. "hello" gives 5 << 3 = 0x28, stored as 28 00 00, and the empty last block gives 01 00 00.
    const uint32_t header = (size << 3) | (last ? 1u : 0u);
    frame.insert(frame.end(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                               static_cast<uint8_t>(header >> 16)});
  };
  for (const std::string& block : blocks) {
    block_header(static_cast<uint32_t>(block.size()), false);
    frame.insert(frame.end(), block.begin(), block.end());
  }
  block_header(0, true);
  return frame;
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame whose output differs from the size it declares is refused as
// damaged under every cap that its output fits; one that holds what it
// declares reads whole under each of them, an empty last block and all.
TEST(ZstdRead, AFrameMustHoldTheSizeItDeclaresWhateverTheCap) {
  const size_t kMiB = size_t{1} << 20;
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const struct {
    const char* name;
    Bytes frames;
    // An empty Bytes differs from nullopt here: the first is a frame that reads as zero bytes, the
    // second a refusal.
    std::optional<Bytes> reads_as;  // none: refused
  } rows[] = {
      {"declares 1 MiB, holds nothing", frame_declaring(kMiB, {}), std::nullopt},
      {"declares 10 bytes, holds 5", frame_declaring(10, {"hello"}), std::nullopt},
      {"declares 1 byte, holds nothing", frame_declaring(1, {}), std::nullopt},
      {"a whole frame, then one that holds less",
       joined(zstd_compress(hello).value(), frame_declaring(kMiB, {})), std::nullopt},
      {"declares 5 bytes, holds them", frame_declaring(5, {"hel", "lo"}), hello},
      {"declares nothing, holds nothing", frame_declaring(0, {}), Bytes{}},
      {"two frames that hold what they declare", joined(frame_declaring(5, {"hello"}), zstd_compress(hello).value()),
       joined(hello, hello)},
  };
  for (const auto& row : rows) {
    // The smallest cap, 10, equals the longest accepted output, "hello" twice, so no row may fail
    // for its size. A frame that declares 1 MiB under a cap of 10 must still be called damaged,
    // not too large.
    for (const size_t cap : {size_t{10}, size_t{1000}, size_t{128} << 10, kMiB - 1, kMiB, kMiB + 1, size_t{4} << 20,
                             size_t{64} << 20, SIZE_MAX}) {
      SCOPED_TRACE(std::string(row.name) + ", cap " + std::to_string(cap));
      auto read = zstd_read_capped(row.frames, cap);
      if (row.reads_as) {
        ASSERT_TRUE(read.ok()) << read.error().cause;
        EXPECT_TRUE(*read == *row.reads_as);
      } else {
        ASSERT_FALSE(read.ok()) << "read as " << read->size() << " bytes";
        EXPECT_EQ(read.error().fault, ZstdReadFault::kDamaged);
      }
    }
  }
}

// A text handed to a writer of pieces `piece` bytes at a time.
struct PiecesCase {
  const char* name;
  Bytes text;
  size_t piece;
};

// Adds the text to a writer of pieces, `piece` bytes at a time, until it
// takes no more; how much it took.
template <typename Writer>
size_t add_in_pieces(Writer& writer, const Bytes& text, size_t piece) {
  // The piece size must be above zero, or the loop would not move on.
  size_t taken = 0;
  for (size_t at = 0; at < text.size(); at += piece) {
    // The last piece is whatever remains: 5 MiB in pieces of 70000 ends with one of 62880 bytes.
    auto added = writer.add(ByteView(text).subspan(at, std::min(piece, text.size() - at)));
    EXPECT_TRUE(added.ok());
    // A false value is no failure: the writer has passed its limit. The piece it refused is not
    // counted in `taken`.
    if (!added.ok() || !*added) break;
    taken = std::min(text.size(), at + piece);
  }
  return taken;
}

// A text cut into pieces in any way and compressed as they come, on the
// caller's thread or on threads of zstd's own: one frame either way, which
// declares no size, so the reader's cap alone bounds it, and that cap holds
// for it to the byte. A limit keeps a frame of exactly its size, and gives
// up on one a byte larger as soon as the output passes; on the caller's
// thread before the rest of the text (threads take it a few jobs ahead).
TEST(ZstdStream, PiecesExpandToTheWholeTextUnderTheCapAndTheLimitHolds) {
  const PiecesCase cases[] = {
      {"nothing", {}, 1},
      {"one byte", text_bytes(1), 1},
      {"pieces of one byte", text_bytes(3000), 1},
      {"pieces across blocks and the window", text_bytes(5 << 20), 70'000},
      {"noise in uneven pieces", noise(3 << 20), 123'457},
      {"text across the jobs of threads", text_bytes(40 << 20), 1 << 20},
  };
  constexpr size_t kFront = 7;
  for (const size_t threads : {size_t{0}, size_t{3}})
  for (const PiecesCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
    size_t taken = 0;
    // A finish that succeeds without a frame means the limit was passed, and an error is reported
    // as a test failure. `taken` lives outside, so it holds the count of the latest run.
    const auto stream = [&](size_t limit) -> std::optional<Bytes> {
      ZstdStreamFrame frame(limit, kFront, threads);
      taken = add_in_pieces(frame, c.text, c.piece);
      auto finished = frame.finish();
      EXPECT_TRUE(finished.ok());
      return finished.ok() ? std::move(finished).value() : std::nullopt;
    };
    const std::optional<Bytes> whole = stream(SIZE_MAX);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(std::all_of(whole->begin(), whole->begin() + kFront, [](uint8_t b) { return b == 0; }));
    const ByteView frame = ByteView(*whole).subspan(kFront);
    // The frame's own end falls on the last byte, so the pieces made a single frame with nothing
    // behind it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    if (!c.text.empty()) {
      EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    }
    auto read = zstd_read_capped(frame, c.text.size());
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(*read == c.text);
    // For an empty text the size less one would wrap to SIZE_MAX, a cap that refuses nothing.
    if (!c.text.empty()) {
      EXPECT_EQ(zstd_read_capped(frame, c.text.size() - 1).error().fault, ZstdReadFault::kTooLarge);
    }

    // The limit counts the frame alone; the output is still seven bytes longer, for the reserved
    // front.
    const std::optional<Bytes> exact = stream(frame.size());
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), whole->size());
    EXPECT_FALSE(stream(frame.size() - 1));
    // This has to stay the last run before the check of `taken`, which reads the count left here:
    // under a third of the frame's size, less than half of a large text may have been accepted.
    EXPECT_FALSE(stream(frame.size() / 3));
    if (c.text.size() > (1 << 20) && threads == 0) {
      EXPECT_LT(taken, c.text.size() / 2);
    }
  }
}

// A seal of pieces opens as the seal of the whole plaintext does. A sealed
// size that holds it exactly keeps it and a block less does not; a
// plaintext that passes its limit by a byte is refused at that byte.
TEST(SealedPieces, OpensAsOneSealAndKeepsBothLimits) {
  const SealedFormat& blocks = kFormats[1].format;
  // The format is picked by index, so a reordered table stops here.
  ASSERT_EQ(blocks.packing, SealedPacking::kZstdBlocks);
  const Secret32 key = key_of(4);
  SealedHeader header;
  header.key_version = 9;
  header.salt.fill(0x33);
  header.nonce.fill(0x44);
  const PiecesCase cases[] = {
      {"nothing", {}, 1},
      {"one piece", text_bytes(5000), 5000},
      {"many pieces", text_bytes(3 << 20), 100'000},
      {"noise", noise(2 << 20), 300'001},
  };
  for (const PiecesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seal = [&](size_t max_plaintext, size_t max_sealed, const SealedFormat& format) {
      SealedPiecesWriter writer(format, max_plaintext, max_sealed);
      // The count is dropped on purpose: a writer that took no more reports its fault from seal().
      add_in_pieces(writer, c.text, c.piece);
      return writer.seal(key, header, crypto::bytes_of("extra"));
    };
    auto whole = seal(SIZE_MAX, SIZE_MAX, blocks);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ((whole->size() - sealed_min_bytes(blocks)) % 4096, 0u);
    auto opened = open_in_format(blocks, key, *whole, crypto::bytes_of("extra"), c.text.size());
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(*opened == c.text);
    // The two seals are compared by what they open to. Their sealed bytes need not match, since a
    // frame made from pieces declares no size.
    const Bytes once = seal_in_format(blocks, key, header, crypto::bytes_of("extra"), c.text).value();
    EXPECT_EQ(open_in_format(blocks, key, once, crypto::bytes_of("extra"), c.text.size()).value(), *opened);

    EXPECT_TRUE(seal(c.text.size(), whole->size(), blocks).ok());
    EXPECT_EQ(seal(SIZE_MAX, whole->size() - 4096, blocks).error().fault, SealedFault::kTooLargeToSeal);
    if (!c.text.empty()) {
      EXPECT_EQ(seal(c.text.size() - 1, SIZE_MAX, blocks).error().fault, SealedFault::kTooLargeToSeal);
    }
    // The writer's constructor returns no result, so a packing it cannot write in pieces shows up
    // as a failed seal().
    EXPECT_EQ(seal(SIZE_MAX, SIZE_MAX, kFormats[0].format).error().fault, SealedFault::kCompressFailed);
  }
}

TEST(AeadStream, PiecesGiveWhatOneSealGives) {
  const Secret32 key = key_of(9);
  AeadNonce nonce{};
  nonce[11] = 3;
  const Bytes text = noise(1000);
  struct Case {
    size_t length;
    size_t piece;  // 0: one piece
    Bytes associated;
  };
  // Pieces before the last are multiples of 64, the cipher's block: 1000 bytes in pieces of 64 are
  // fifteen full ones and one of 40.
  const Case cases[] = {{0, 0, {}}, {1, 0, {}}, {64, 64, {1}}, {1000, 64, {}}, {1000, 128, {1, 2, 3}},
                        {999, 0, Bytes(17, 5)}, {640, 640, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " in pieces of " + std::to_string(c.piece));
    Bytes streamed(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(c.length));
    AeadSealStream stream(key, nonce, c.associated);
    const size_t piece = c.piece == 0 ? std::max<size_t>(c.length, 1) : c.piece;
    for (size_t at = 0; at < c.length; at += piece) {
      // Encryption is in place, turning `streamed` into ciphertext; `text` keeps the plaintext for
      // the one-shot seal. With length 0 the loop does not run and the result is the tag alone.
      ASSERT_TRUE(stream.encrypt(std::span(streamed).subspan(at, std::min(piece, c.length - at))));
    }
    const AeadTag tag = stream.finish();
    streamed.insert(streamed.end(), tag.begin(), tag.end());
    EXPECT_EQ(streamed, aead_seal(key, nonce, c.associated, ByteView(text).first(c.length)));
  }
  Bytes ragged = noise(100);
  AeadSealStream stream(key, nonce, {});
  // A piece of 30 bytes is accepted because it could be the last; the refusal comes with the next
  // one.
  ASSERT_TRUE(stream.encrypt(std::span(ragged).first(30)));
  EXPECT_FALSE(stream.encrypt(std::span(ragged).subspan(30))) << "a piece after one that ends inside a block";
}

TEST(SealedStream, StreamedObjectsOpenAsOneSealsDo) {
  const SealedFormat format = {SealedHeaderLayout::kVersionedSalt, "TSZ1", HeaderInTag::kWhole,
                               SealedPacking::kZstd};
  const Secret32 key = key_of(4);
  const Bytes extra = {'e'};
  // An empty text, one within a single piece, and one that runs 5 bytes past two full pieces.
  for (size_t length : {size_t{0}, size_t{100}, kSealedPieceBytes * 2 + 5}) {
    SCOPED_TRACE(length);
    const Bytes text = noise(length);
    const SealedHeader header = fresh_sealed_header(3);
    Bytes sealed;
    size_t pieces = 0;
    auto sealed_bytes = seal_streamed_in_format(format, key, header, extra, text, [&](ByteView piece) {
      EXPECT_LE(piece.size(), kSealedPieceBytes);
      sealed.insert(sealed.end(), piece.begin(), piece.end());
      return ++pieces > 0;
    });
    ASSERT_TRUE(sealed_bytes.ok());
    // The returned size covers all that the sink received, header and tag included.
    EXPECT_EQ(*sealed_bytes, sealed.size());
    const Bytes stored_header = write_sealed_header(format, header);
    EXPECT_TRUE(std::equal(stored_header.begin(), stored_header.end(), sealed.begin())) << "the header comes first";
    auto opened = open_in_format(format, key, sealed, extra, length);
    ASSERT_TRUE(opened.ok()) << static_cast<int>(opened.error().fault);
    EXPECT_EQ(*opened, text);
    EXPECT_FALSE(open_in_format(format, key, sealed, {}, length).ok());
  }
  int calls = 0;
  // The sink takes the first call and refuses the second. The count staying at 2 shows that a sink
  // that failed is not called again.
  auto refused = seal_streamed_in_format(format, key, fresh_sealed_header(3), extra, noise(10),
                                         [&](ByteView) { return ++calls < 2; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fault, SealedFault::kSinkFailed);
  EXPECT_EQ(calls, 2);
  const SealedFormat blocks = {SealedHeaderLayout::kNonce, {}, HeaderInTag::kNone, SealedPacking::kZstdBlocks};
  // The blocks packing opens with its frame's length, and streaming refuses it even with a sink
  // that takes everything.
  EXPECT_FALSE(seal_streamed_in_format(blocks, key, {}, {}, {}, [](ByteView) { return true; }).ok());
}

}  // namespace
}  // namespace tq::crypto
