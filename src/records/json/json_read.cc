/*
 * Fills records from JSON through one routine shared by parsed text and buffered content. The
 * deserializer chooses the array or the object visitor; either one matches input to the shape's
 * field slots, and each slot writes its member through the untyped record pointer. That pointer
 * must therefore refer to the type the shape was built for. The first error ends the read, and
 * members already written stay changed.
 */
#include "records/json/json_read.h"

namespace tq::records::json {

JsonResult<nlohmann::ordered_json> read_json_value(std::string_view text) {
  return read_json<nlohmann::ordered_json>(text);
}

namespace {

template <typename D>
JsonStatus read_fields(D& de, const RecordShape& shape, void* record, std::span<const KeyAlias> aliases) {
  // The source's type picks the slot's function at compile time; the lambda must be generic so
  // that the branch for the other source is discarded.
  auto read_field = [record](const FieldSlot& f, auto& source) -> JsonStatus {
    if constexpr (std::is_same_v<std::decay_t<decltype(source)>, TextDeserializer>) {
      return f.read_text(source, record);
    } else {
      return f.read_content(source, record);
    }
  };
  auto visit_seq = [&](auto& seq) -> JsonStatus {
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      const FieldSlot& f = shape.fields[i];
      auto present = seq.next_element([&](auto& element) { return read_field(f, element); });
      if (!present.ok()) return tq::make_err(std::move(present).error());
      // An absent element is tolerated only for a defaulted field, and the loop goes on because a
      // later field may still need one. With a required and an optional field, a one-element array
      // fails at i = 1 with "invalid length 1".
      if (!*present && f.presence != Presence::kDefaulted) return tq::make_err(invalid_length(i, shape.seq_name));
    }
    return {};
  };
  auto visit_map = [&](auto& map) -> JsonStatus {
    std::vector<bool> seen(shape.fields.size(), false);
    // The members a wire record passed over, so that one given twice is
    // refused as a named field would be.
    std::vector<std::string> passed_keys;
    while (true) {
      auto key = map.next_key();
      if (!key.ok()) return tq::make_err(std::move(key).error());
      if (!*key) break;
      std::string_view name = **key;
      // Translating the alias before the lookup gives both spellings the same index, so the seen
      // check catches a mix of them.
      for (const auto& [alias, target] : aliases) {
        if (name == alias) {
          name = target;
          break;
        }
      }
      int index = shape.find(name);
      if (index < 0) {
        JsonStatus passed = JsonStatus{};
        // pass_text decides for both sources, so a shape that sets it must set pass_content as
        // well. Without it, repeated unknown keys are not detected.
        if (shape.pass_text) {
          if (std::find(passed_keys.begin(), passed_keys.end(), **key) != passed_keys.end()) {
            return tq::make_err(duplicate_field(**key));
          }
          passed_keys.push_back(**key);
          passed = map.next_value([&](auto& value) -> JsonStatus {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, TextDeserializer>) {
              return shape.pass_text(value);
            } else {
              return shape.pass_content(value);
            }
          });
        } else {
          passed = map.skip_value();
        }
        if (!passed.ok()) return tq::make_err(std::move(passed).error());
        continue;
      }
      const FieldSlot& f = shape.fields[static_cast<size_t>(index)];
      // Checked before the value is read, so a repeat never overwrites the first value. The error
      // names the field's own key, even if an alias was given.
      if (seen[static_cast<size_t>(index)]) return tq::make_err(duplicate_field(f.key));
      JsonStatus status = map.next_value([&](auto& value) { return read_field(f, value); });
      if (!status.ok()) return tq::make_err(std::move(status).error());
      seen[static_cast<size_t>(index)] = true;
    }
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      // Absent optional and defaulted fields are left untouched, keeping what the caller's record
      // already held.
      if (!seen[i] && shape.fields[i].presence == Presence::kRequired) {
        return tq::make_err(missing_field(shape.fields[i].key));
      }
    }
    return {};
  };
  return de.deserialize_struct(shape.name, visit_seq, visit_map);
}

}  // namespace

JsonStatus read_record_fields(TextDeserializer& de, const RecordShape& shape, void* record,
                              std::span<const KeyAlias> aliases) {
  // Both overloads instantiate the template here, so it can stay out of the header.
  return read_fields(de, shape, record, aliases);
}

JsonStatus read_record_fields(ContentDeserializer& de, const RecordShape& shape, void* record,
                              std::span<const KeyAlias> aliases) {
  return read_fields(de, shape, record, aliases);
}

std::string with_elements(std::string_view name, size_t count) {
  // Only 1 takes the singular; 0 gives "with 0 elements".
  return std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace tq::records::json
