// JSON Schemas (draft 2020-12) of the tool records, generated from their
// field tables: one object schema per record, shared sub-records and
// enumerations written once under the root's "$defs" and referenced as
// "#/$defs/<Name>", optional fields admitting null, no root title or
// description. Each record's schema is generated once per process and then
// shared read-only.
#pragma once

#include "catalogue/record_meta.h"

#include <map>
#include <memory>

namespace tq::catalogue {

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// The schema of an optional value: a single "type" becomes [type, "null"],
// "const" and "enum" admit null, a "$ref" or a combination is wrapped in
// {"anyOf": [schema, {"type": "null"}]}, and the schema that admits
// anything stays as it is.
Json nullable(Json schema);

// {"anyOf": [{"type": "string"}, {"type": "array", "items": {"type": "string"}}]}.
Json string_or_list_schema();

// {"type": "integer", "format": ..., "minimum": 0} (and "maximum" 65535 for u16).
Json integer_schema(IntFormat format);

// Collects the "$defs" of one root schema while its properties are built.
class SchemaDefs {
 public:
  template <class T>
  Json type_schema(const FieldTraits& t);

  template <ToolRecord R>
  Json object_schema();

  Json take_defs();

 private:
  template <class M>
  void add_property(Json& properties, Json& required, RecordRole role, std::string_view name,
                    const FieldTraits& t);
  // What every property does whatever its type, apart from add_property so
  // that it is compiled once: the field's description, bounds and default
  // put on the type's schema, and whether the field is required.
  static void add_schema(Json& properties, Json& required, RecordRole role, std::string_view name,
                         const FieldTraits& t, Json schema, bool optional_type);
  // The properties of a record written inline, and its required ones.
  static void add_flattened(Json& properties, Json& required, Json inner);

  std::map<std::string, Json> defs_;
};

template <class T>
Json SchemaDefs::type_schema(const FieldTraits& t) {
  if constexpr (std::is_same_v<T, Json>) {
    return Json(true);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json{{"type", "boolean"}};
  } else if constexpr (kIsUnsigned<T>) {
    IntFormat format = t.int_format;
    if (format == IntFormat::kNatural)
      format = sizeof(T) == 2 ? IntFormat::kU16 : sizeof(T) == 4 ? IntFormat::kU32 : IntFormat::kU64;
    return integer_schema(format);
  } else if constexpr (std::is_same_v<T, float>) {
    return Json{{"type", "number"}, {"format", "float"}};
  } else if constexpr (std::is_same_v<T, double>) {
    return Json{{"type", "number"}, {"format", "double"}};
  } else if constexpr (IsOptional<T>::value) {
    return nullable(type_schema<typename T::value_type>(t));
  } else if constexpr (IsVector<T>::value) {
    Json schema{{"type", "array"}};
    schema["items"] = type_schema<typename T::value_type>(t);
    return schema;
  } else if constexpr (IsFixedArray<T>::value) {
    Json schema{{"type", "array"}};
    schema["items"] = type_schema<typename T::value_type>(t);
    schema["minItems"] = std::tuple_size_v<T>;
    schema["maxItems"] = std::tuple_size_v<T>;
    return schema;
  } else if constexpr (IsWordMap<T>::value) {
    Json schema{{"type", "object"}};
    schema["additionalProperties"] = type_schema<typename T::mapped_type>(t);
    return schema;
  } else if constexpr (WordEnum<T>) {
    const std::string name(EnumInfo<T>::kName);
    if (!defs_.count(name)) {
      Json def = Json::object();
      if (!EnumInfo<T>::kDescription.empty()) def["description"] = std::string(EnumInfo<T>::kDescription);
      def["type"] = "string";
      Json words = Json::array();
      for (auto word : EnumInfo<T>::kWords) words.push_back(std::string(word));
      def["enum"] = std::move(words);
      defs_[name] = std::move(def);
    }
    return Json{{"$ref", "#/$defs/" + name}};
  } else if constexpr (ToolRecord<T>) {
    const std::string name(RecordInfo<T>::kName);
    if (!defs_.count(name)) {
      defs_[name] = Json::object();  // placeholder while the record is built
      Json def = object_schema<T>();
      defs_[name] = std::move(def);
    }
    return Json{{"$ref", "#/$defs/" + name}};
  } else {
    static_assert(sizeof(T) == 0, "no schema for this type");
  }
}

template <class M>
void SchemaDefs::add_property(Json& properties, Json& required, RecordRole role, std::string_view name,
                              const FieldTraits& t) {
  if (t.extra || t.unlisted) return;
  if constexpr (ToolRecord<M>) {
    if (t.flatten) {
      add_flattened(properties, required, object_schema<M>());
      return;
    }
  }
  Json schema;
  if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    schema = t.string_or_list ? string_or_list_schema() : type_schema<M>(t);
  } else {
    schema = type_schema<M>(t);
  }
  add_schema(properties, required, role, name, t, std::move(schema), IsOptional<M>::value);
}

template <ToolRecord R>
Json SchemaDefs::object_schema() {
  Json schema = Json::object();
  if (!RecordInfo<R>::kDescription.empty()) schema["description"] = std::string(RecordInfo<R>::kDescription);
  schema["type"] = "object";
  Json properties = Json::object();
  Json required = Json::array();
  for_each_field<R>([&](size_t, const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    add_property<M>(properties, required, RecordInfo<R>::kRole, f.name, f.traits);
  });
  if (!properties.empty()) schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// The root schema of a record, generated on first use and shared after.
template <ToolRecord R>
std::shared_ptr<const Json> record_schema() {
  static const std::shared_ptr<const Json> schema = [] {
    SchemaDefs defs;
    Json body = defs.object_schema<R>();
    Json root = Json::object();
    root["$schema"] = std::string(kSchemaDialect);
    for (auto& [key, value] : body.items()) {
      // The record's own title and description give way to the catalogue
      // entry's.
      if (key == "description" || key == "title") continue;
      root[key] = value;
    }
    Json collected = defs.take_defs();
    if (!collected.empty()) root["$defs"] = std::move(collected);
    return std::make_shared<const Json>(std::move(root));
  }();
  return schema;
}

}  // namespace tq::catalogue
