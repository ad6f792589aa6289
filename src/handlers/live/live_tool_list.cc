/*
 * Turns the service's tools/list reply into descriptors that can be listed to MCP clients, and
 * keeps the latest list for reuse. Each reply element passes through one reader, which checks the
 * name and schemas and then builds a new object from the accepted members; the caller's loop
 * handles duplicates and the count. The cache keeps the settings beside the list, and both lookups
 * compare them under the lock, so a change of settings is a miss even when the list is young.
 */
#include "handlers/live/live_tool_list.h"

#include <set>
#include <string>

#include "handlers/result_helpers.h"
#include "mcp/live_port.h"

namespace tq::handlers {
namespace {

using mcp::Json;

// The pointer refers into `object` and lasts only as long as it does. A value that isn't an object
// has no members, so it gives null too.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool is_tool_name(const std::string& name) {
  if (name.empty() || name.size() > kLiveToolNameCap) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A schema a client's tools/list reader accepts: an object of type "object".
bool is_object_schema(const Json* schema) {
  if (schema == nullptr || !schema->is_object()) return false;
  const Json* type = member(*schema, "type");
  return type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "object";
}

// None here only leaves the field out; a title that isn't a string doesn't cost the tool its
// place.
std::optional<Json> capped_text(const Json* value, size_t cap) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return Json(std::string(truncate_at_char_boundary(value->get_ref<const std::string&>(), cap).first));
}

// The descriptor as this daemon lists it, or none when it can't be used.
std::optional<Json> read_descriptor(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const Json* name = member(element, "name");
  if (name == nullptr || !name->is_string() || !is_tool_name(name->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  const Json* input = member(element, "inputSchema");
  const Json* output = member(element, "outputSchema");
  // A missing `inputSchema` fails because is_object_schema refuses null, while a missing
  // `outputSchema` is let through.
  if (!is_object_schema(input) || (output != nullptr && !is_object_schema(output))) return std::nullopt;
  const Json* annotations = member(element, "annotations");
  if (annotations != nullptr && !annotations->is_object()) return std::nullopt;

  // Copying into a new object, instead of erasing from the old one, drops members this code
  // doesn't know.
  Json out = Json::object();
  out["name"] = *name;
  if (auto title = capped_text(member(element, "title"), kLiveToolTitleCap)) out["title"] = std::move(*title);
  if (auto text = capped_text(member(element, "description"), kLiveToolDescriptionCap)) {
    out["description"] = std::move(*text);
  }
  out["inputSchema"] = *input;
  if (output != nullptr) out["outputSchema"] = *output;
  if (annotations != nullptr) out["annotations"] = *annotations;
  // Measured after the title and description are cut, so a very long description alone doesn't
  // drop a tool, but a 40 KB schema does.
  if (out.dump().size() > kLiveToolDescriptorCap) return std::nullopt;
  return out;
}

}  // namespace

std::vector<Json> read_live_tool_descriptors(const Json& reply) {
  std::vector<Json> tools;
  std::set<std::string> names;
  for (const Json& element : mcp::live_tools_from_reply(reply)) {
    // Counts the tools kept, not the elements seen: unusable entries and duplicates use up none of
    // the 64 places.
    if (tools.size() == kLiveToolCountCap) break;
    std::optional<Json> descriptor = read_descriptor(element);
    if (!descriptor) continue;
    // A name is recorded only once its descriptor has passed, so an unusable first entry doesn't
    // shut out a later good one of the same name.
    if (!names.insert((*descriptor)["name"].get<std::string>()).second) continue;
    tools.push_back(std::move(*descriptor));
  }
  return tools;
}

std::optional<std::vector<Json>> LiveToolListCache::fresh(const live::LiveConfig& settings,
                                                          Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!slot_ || slot_->settings != settings) return std::nullopt;
  // The cast drops the fraction: at 299.9 s the age is 299 and the list is still fresh, at 300 s
  // it is not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - slot_->fetched);
  if (age >= kFreshFor) return std::nullopt;
  return slot_->tools;
}

std::optional<std::vector<Json>> LiveToolListCache::last(const live::LiveConfig& settings) const {
  std::lock_guard lock(mutex_);
  if (!slot_ || slot_->settings != settings) return std::nullopt;
  return slot_->tools;
}

void LiveToolListCache::store(const live::LiveConfig& settings, Clock::time_point fetched, std::vector<Json> tools) {
  std::lock_guard lock(mutex_);
  // The list for any earlier settings is lost here, so last() then finds nothing for them.
  slot_ = Slot{settings, fetched, std::move(tools)};
}

}  // namespace tq::handlers
