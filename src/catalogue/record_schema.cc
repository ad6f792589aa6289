/*
 * Supplies the parts of the schema generator that need no template: standalone schema fragments
 * and the SchemaDefs steps that do not depend on a member's type. The templates in the header
 * derive a type's schema, widening it through nullable for optionals, then add_schema puts the
 * field's own traits on top and files it by name. Shared definitions gather in defs_ meanwhile, so
 * take_defs has to come after object_schema.
 */
#include "catalogue/record_schema.h"

namespace tq::catalogue {

Json nullable(Json schema) {
  if (schema.is_boolean()) return schema;
  // Keywords beside a "$ref" or a combination narrow it further, so null is let in by an outer
  // anyOf. These are tested before "type", which may stand beside them.
  if (schema.contains("$ref") || schema.contains("if") || schema.contains("allOf") || schema.contains("oneOf")) {
    return Json{{"anyOf", Json::array({std::move(schema), Json{{"type", "null"}}})}};
  }
  if (schema.contains("anyOf")) {
    for (const auto& option : schema["anyOf"])
      if (option.is_object() && option.size() == 1 && option.value("type", Json()) == "null") return schema;
    return Json{{"anyOf", Json::array({std::move(schema), Json{{"type", "null"}}})}};
  }
  if (schema.contains("const")) {
    Json constant = schema["const"];
    schema.erase("const");
    schema["enum"] = Json::array({std::move(constant), nullptr});
    return schema;
  }
  if (schema.contains("enum")) {
    auto& words = schema["enum"];
    bool has_null = false;
    for (const auto& word : words) has_null = has_null || word.is_null();
    if (!has_null) words.push_back(nullptr);
    return schema;
  }
  if (schema.contains("type")) {
    auto& type = schema["type"];
    if (type.is_string()) {
      type = Json::array({type, "null"});
    } else if (type.is_array()) {
      bool has_null = false;
      for (const auto& name : type) has_null = has_null || name == "null";
      if (!has_null) type.push_back("null");
    }
  }
  return schema;
}

Json string_or_list_schema() {
  Json list{{"type", "array"}};
  list["items"] = Json{{"type", "string"}};
  return Json{{"anyOf", Json::array({Json{{"type", "string"}}, std::move(list)})}};
}

Json integer_schema(IntFormat format) {
  Json schema{{"type", "integer"}};
  switch (format) {
    case IntFormat::kU16: schema["format"] = "uint16"; break;
    case IntFormat::kU32: schema["format"] = "uint32"; break;
    case IntFormat::kUsize: schema["format"] = "uint"; break;
    case IntFormat::kU64:
    case IntFormat::kNatural: schema["format"] = "uint64"; break;
  }
  schema["minimum"] = 0;
  if (format == IntFormat::kU16) schema["maximum"] = 65535;
  return schema;
}

void SchemaDefs::add_schema(Json& properties, Json& required, RecordRole role, std::string_view name,
                            const FieldTraits& t, Json schema, bool optional_type) {
  if (!t.description.empty()) {
    // A Json member's schema is the bare value true, which cannot hold keywords; an empty object
    // admits the same values.
    if (schema.is_boolean()) schema = Json::object();
    schema["description"] = std::string(t.description);
  }
  // Replaces the minimum of 0 set by integer_schema. On an optional number null stays valid, as
  // minimum applies to numbers alone.
  if (t.minimum) schema["minimum"] = t.minimum.json();
  if (t.maximum) schema["maximum"] = t.maximum.json();
  if (t.schema_default) {
    if (schema.is_boolean()) schema = Json::object();
    schema["default"] = t.schema_default.json();
  }
  properties[std::string(name)] = std::move(schema);

  bool is_required = false;
  if (role == RecordRole::kParams) {
    is_required = t.required;
  } else {
    // A result field is required unless it is optional or may be left out: in RememberResult key
    // is listed, message and ignored_params are not.
    is_required = !optional_type && !t.omit_empty && !t.omit_false && !t.omit_zero && !t.not_required;
  }
  if (is_required) required.push_back(std::string(name));
}

void SchemaDefs::add_flattened(Json& properties, Json& required, Json inner) {
  // A record without properties has no such key; operator[] then adds a null, which iterates as
  // empty.
  for (auto& [key, schema] : inner["properties"].items()) properties[key] = schema;
  if (inner.contains("required"))
    for (auto& key : inner["required"]) required.push_back(key);
}

Json SchemaDefs::take_defs() {
  Json defs = Json::object();
  for (auto& [name, schema] : defs_) defs[name] = std::move(schema);
  defs_.clear();
  return defs;
}

}  // namespace tq::catalogue
