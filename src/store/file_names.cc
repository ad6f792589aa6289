/*
 * Writes and reads the numbered names of store files, and lists the ids of one kind in a folder by
 * parsing each name with the same reader and sorting the result.
 */
#include "store/file_names.h"

#include <algorithm>
#include <cstdio>

namespace tq::store {

std::string numbered_file_name(uint64_t id, std::string_view suffix) {
  char digits[32];
  // 20 digits hold the largest 64-bit id, so names with one suffix sort as text in the order of
  // their ids.
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(id));
  std::string name(digits);
  name.append(suffix);
  return name;
}

std::optional<uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a digit of 5 still fits and gives the maximum; 6 does not.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> parse_numbered_file_name(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return parse_u64_decimal(name.substr(0, name.size() - suffix.size()));
}

IoResult<std::vector<uint64_t>> list_numbered_files(const std::filesystem::path& dir, std::string_view suffix,
                                                    FileSystem& fsys) {
  auto info = fsys.stat(dir);
  if (!info.ok() || !info->exists) return std::vector<uint64_t>{};
  TQ_ASSIGN_OR_RETURN(std::vector<std::string> names, fsys.list_dir(dir));
  std::vector<uint64_t> ids;
  for (const std::string& name : names)
    if (auto id = parse_numbered_file_name(name, suffix)) ids.push_back(*id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace tq::store
