// Tables of named rows, such as the commands a page may send: a constant
// array of rows, each with a `name`, looked up by the exact name. Pure; owns
// and touches nothing.
#pragma once

#include <span>
#include <string_view>

namespace tq::base {

// The row called `name`, or null when the table has none.
template <typename Row>
const Row* find_named(std::span<const Row> rows, std::string_view name) {
  for (const Row& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace tq::base
