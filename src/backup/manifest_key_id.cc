/*
 * Reads the key id from a manifest's text without building the manifest, and adds one to a text by
 * splicing it in before the closing brace. Reading runs a small record over the whole text: the
 * blobs and snapshots are parsed and dropped, and only the key id is kept and checked for form.
 * Adding does not parse the text, so it depends on the exact pretty layout.
 */
#include "backup/manifest_key_id.h"

#include <cassert>

#include "records/json/json_writer.h"

namespace tq::backup {

namespace json = ::tq::records::json;

namespace {

struct Skipped {};

// Consumes one value of whatever type and keeps nothing of it, but passes on the parser's error,
// so broken syntax inside a skipped member still fails the read.
struct SkippedRead {
  using value_type = Skipped;
  template <typename D>
  static json::JsonResult<Skipped> read(D& de) {
    auto skipped = de.deserialize_ignored_any();
    if (!skipped.ok()) return make_err(std::move(skipped).error());
    return Skipped{};
  }
};

// A null gives none, while a string must pass is_key_id_text. A malformed id is thus an error and
// is not mistaken for a manifest without one.
struct KeyIdRead {
  using value_type = std::optional<std::string>;
  template <typename D>
  static json::JsonResult<value_type> read(D& de) {
    return de.deserialize_option(
        []() -> json::JsonResult<value_type> { return value_type(); },
        [](auto& some) -> json::JsonResult<value_type> {
          return some.deserialize_str("a string", [](std::string id) -> json::JsonResult<value_type> {
            if (!is_key_id_text(id)) {
              return make_err(json::invalid_value(json::Unexpected::string(id),
                                                  "a key id (32 lower-case hexadecimal digits)"));
            }
            return value_type(std::move(id));
          });
        });
  }
};

// The manifest seen only for its key id; the other members keep their
// places so that the array form lines up too.
struct KeyIdView {
  Skipped blobs;
  Skipped snapshots;
  std::optional<std::string> key_id;
};

// Built on the first call and shared from then on; the reference stays valid for the life of the
// program.
const json::RecordDesc<KeyIdView>& key_id_view_record() {
  static const auto desc = json::record<KeyIdView>(
      "Manifest", {
                      json::defaulted<&KeyIdView::blobs, SkippedRead>("blobs"),
                      json::defaulted<&KeyIdView::snapshots, SkippedRead>("snapshots"),
                      json::defaulted<&KeyIdView::key_id, KeyIdRead>(kKeyIdMember),
                  });
  return desc;
}

using KeyIdViewRead = json::RecordRead<KeyIdView, key_id_view_record>;

}  // namespace

// Upper-case digits are refused, so one id has a single spelling and can be compared as text.
bool is_key_id_text(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

json::JsonResult<std::optional<std::string>> read_manifest_key_id(std::string_view manifest_text) {
  auto view = json::read_json<KeyIdView, KeyIdViewRead>(manifest_text);
  if (!view.ok()) return make_err(std::move(view).error());
  return std::move(view->key_id);
}

// The text must end in a newline and a brace, and its object must already have a member, because
// the splice starts with a comma. A text ending in `"snapshots": []`, newline, brace loses those
// last two characters, gains the comma and the new line with "key_id", and gets them back. It must
// not hold a "key_id" yet: read_manifest_key_id refuses a member given twice.
std::string add_manifest_key_id(std::string manifest_text, std::string_view key_id) {
  // The pretty form ends with the closing brace of the top-level object on
  // its own line.
  constexpr std::string_view kEnd = "\n}";
  assert(manifest_text.ends_with(kEnd));
  manifest_text.resize(manifest_text.size() - kEnd.size());
  manifest_text += ",\n  ";
  manifest_text += json::quote_json_string(kKeyIdMember);
  manifest_text += ": ";
  manifest_text += json::quote_json_string(key_id);
  manifest_text += kEnd;
  return manifest_text;
}

}  // namespace tq::backup
