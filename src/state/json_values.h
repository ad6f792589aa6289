// Value readers and writing helpers that the state and sync records share
// beyond what the common record reader offers: sets of texts, hash maps,
// 128-bit integers, records that accept a second name for a key, and the
// decimal text of 128-bit integers. Readers follow the system's JSON
// reading rules; they own nothing and touch no files.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/json/json_read.h"

namespace tq::state {

namespace json = ::tq::records::json;

// A JSON array of strings held as a set ordered by bytes; a text given twice
// is held once.
struct StringSetRead {
  using value_type = std::set<std::string>;
  template <typename D>
  static json::JsonResult<value_type> read(D& de) {
    return de.deserialize_seq("a sequence", [](auto& seq) -> json::JsonResult<value_type> {
      value_type out;
      while (true) {
        auto more = seq.next_element([&](auto& element) -> json::JsonStatus {
          auto text = json::JsonRead<std::string>::read(element);
          if (!text.ok()) return tq::make_err(std::move(text).error());
          out.insert(std::move(text).value());
          return {};
        });
        if (!more.ok()) return tq::make_err(std::move(more).error());
        if (!*more) return out;
      }
    });
  }
};

// A JSON object held as a hash map from its keys; a key given twice keeps
// its later value.
template <typename T, typename ValueRead = json::JsonRead<T>>
struct HashMapRead {
  using value_type = std::unordered_map<std::string, T>;
  template <typename D>
  static json::JsonResult<value_type> read(D& de) {
    return de.deserialize_map("a map", [](auto& map) -> json::JsonResult<value_type> {
      value_type out;
      while (true) {
        auto key = map.next_key();
        if (!key.ok()) return tq::make_err(std::move(key).error());
        if (!*key) return out;
        json::JsonStatus status = map.next_value([&](auto& value) -> json::JsonStatus {
          auto member = ValueRead::read(value);
          if (!member.ok()) return tq::make_err(std::move(member).error());
          out.insert_or_assign(std::move(**key), std::move(member).value());
          return {};
        });
        if (!status.ok()) return tq::make_err(std::move(status).error());
      }
    });
  }
};

// A signed 128-bit integer: an optional minus sign and decimal digits taken
// straight from the text, so values past the 64-bit range keep every digit.
// A leading zero followed by a digit, or anything but a digit where the
// number must start, is "invalid number"; a value past the 128-bit range
// is "number out of range".
struct I128Read {
  using value_type = __int128;
  static json::JsonResult<__int128> read(json::TextDeserializer& de);
  static json::JsonResult<__int128> read(json::ContentDeserializer& de);
};

// null is none; anything else is read by Inner.
template <typename Inner>
struct OptionalRead {
  using value_type = std::optional<typename Inner::value_type>;
  template <typename D>
  static json::JsonResult<value_type> read(D& de) {
    return de.deserialize_option([]() -> json::JsonResult<value_type> { return value_type(); },
                                 [](auto& some) -> json::JsonResult<value_type> {
                                   auto value = Inner::read(some);
                                   if (!value.ok()) return tq::make_err(std::move(value).error());
                                   return value_type(std::move(value).value());
                                 });
  }
};

// The decimal text of a signed 128-bit integer.
std::string i128_to_string(__int128 value);

// Appends one compact JSON object to a text, member by member, for records
// whose writer appends to a caller's buffer. The object opens on
// construction and closes with close().
class CompactObject {
 public:
  explicit CompactObject(std::string& out) : out_(out) { out_.push_back('{'); }
  // The key of the next member, with the separator before it.
  CompactObject& key(std::string_view name);
  CompactObject& string(std::string_view name, std::string_view value);
  CompactObject& boolean(std::string_view name, bool value);
  CompactObject& unsigned_integer(std::string_view name, uint64_t value);
  CompactObject& signed_integer(std::string_view name, int64_t value);
  CompactObject& null(std::string_view name);
  // A member whose value text is already JSON.
  CompactObject& raw(std::string_view name, std::string_view json_text);
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Reads a record like json::read_record, except that each alias key is
// taken as another spelling of the field it names: giving both spellings
// in one object is "duplicate field `<field key>`". The array form is not
// affected.
template <typename T, typename D>
json::JsonResult<T> read_record_with_aliases(D& de, const json::RecordDesc<T>& desc,
                                             const std::vector<json::KeyAlias>& aliases) {
  T record{};
  json::JsonStatus status = json::read_record_fields(de, desc, &record, aliases);
  if (!status.ok()) return tq::make_err(std::move(status).error());
  return record;
}

}  // namespace tq::state
