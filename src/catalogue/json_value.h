// JSON values of the tool layer: the ordered JSON type that every record is
// written to and read from, and the number and text forms that the record
// writers and the argument decoder share. Touches nothing but its arguments.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tq::catalogue {

// Objects keep their members in insertion order, which is the order of the
// record's fields (writing) or of the request (reading).
using Json = nlohmann::ordered_json;

// A 32-bit float as a JSON number that prints in the float's own shortest
// form: 0.1f is written 0.1, not 0.10000000149011612. The stored double is
// the one nearest to the float's shortest decimal text.
//
// A value that is not finite would be written as null, which no number
// schema admits; NaN becomes 0 and an infinity the largest finite float of
// its sign, so an answer always validates.
Json json_f32(float value);

// A 64-bit float as a JSON number; not-finite values are made finite as for
// json_f32.
Json json_f64(double value);

// The finite stand-in of a value (NaN -> 0, +-inf -> +-max); the record
// builders use it where a figure is computed, so the value the record holds
// is the value it shows.
float finite_f32(float value);
double finite_f64(double value);

// Shortest text that reads back to the same double, always with a decimal
// point or exponent ("5.0", "2.5", "1e+300").
std::string shortest_double_text(double value);

// The text as a quoted JSON string with escapes.
std::string json_quoted(std::string_view text);

}  // namespace tq::catalogue
