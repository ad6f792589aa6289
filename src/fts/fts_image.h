// The full-text index's whole state as bytes and back, so that a store can
// keep it beside its records and an open need not tokenise and fold every
// text again (store/stored_text_index frames, checks and places the bytes).
// Reading an image gives the index that was written, equal to it under
// operator==, but for the length floors, which are left out: an index built
// at open has none. Pure functions over memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "fts/fts_index.h"

namespace tq::fts {

// What makes two builds tokenise alike: the tokenizer's own revision and the
// Unicode library's version, whose character properties and case mappings
// the tokenizer reads. An image made under another identity is not used.
std::string tokenizer_identity();

// Hands the index's image to `sink` in pieces of about `piece_bytes`, in
// order; stops early, returning false, as soon as `sink` does.
bool write_index_image(const FtsIndex& index, const std::function<bool(std::span<const uint8_t>)>& sink,
                       size_t piece_bytes = size_t{1} << 20);

// The index an image describes; none when the bytes do not describe a
// whole, consistent index (numbers out of range, a key or term twice,
// postings that disagree with their documents, bytes left over).
// `done_with`, when given, is told of stretches of the image that the read
// has gone past and will not look at again (a few megabytes each).
std::optional<FtsIndex> read_index_image(std::span<const uint8_t> image,
                                         const std::function<void(std::span<const uint8_t>)>& done_with = {});

}  // namespace tq::fts
