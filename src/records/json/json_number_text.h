// A JSON number held as the text it was written in, inside a generic value.
// A generic value cannot hold an integer past 64 bits, and a double prints
// differently from many texts that read as it (1e-400 reads as 0, 1.50 as
// 1.5), so a document read to be written back or passed on carries each of
// its numbers this way: a binary value of one fixed subtype whose bytes
// are the number's text, already checked against JSON's number grammar by
// the reader. JsonWriter prints such a value as that text; nlohmann's own
// dump would print it as a list of bytes, so a document that may hold one
// is written only through JsonWriter. Pure.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tq::records::json {

// Valid JSON number text only: the value is written out as it stands.
nlohmann::ordered_json number_text_value(std::string_view text);

// The text of a value made by number_text_value; none for any other value.
std::optional<std::string_view> number_text(const nlohmann::ordered_json& value);

}  // namespace tq::records::json
