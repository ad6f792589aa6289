// The memories as the reasoning model reads them (`ReasoningObject`), made
// from recall hits or from stored memories, their rendering in prompts, the
// cut of long texts, and the reading of the ids the model cites. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "ranking/memory_object.h"

namespace tq::reasoning {

struct ReasoningEdge {
  std::string relation;
  ObjectKey other;
  bool incoming = false;  // the edge points at this object
  bool stale = false;     // the other end is no longer live evidence
  bool operator==(const ReasoningEdge&) const = default;
};

// A memory's date as RFC 3339 text, and how it was found: "source",
// "stamp" or "indexed".
struct ObjectDate {
  std::string date;
  std::string kind;
  bool operator==(const ObjectDate&) const = default;
};

struct ReasoningObject {
  std::string text;
  std::vector<ReasoningEdge> edges;
  std::optional<ObjectDate> date;
  ObjectKey key;
  bool flagged = false;  // matched the prompt-injection heuristic at ingest
  bool operator==(const ReasoningObject&) const = default;
};

// One recall hit as the reasoning pass receives it.
struct ReasoningHit {
  ObjectKey key;
  std::string text;
  std::vector<std::string> tags;
  std::vector<ranking::MemoryEdge> edges;
  std::optional<ObjectDate> date;
  bool injection_flagged = false;
  float distance = 0.0f;  // smaller is nearer
};

ReasoningObject reasoning_object_from_hit(const ReasoningHit& hit);
// A loaded memory as an object; `date` is the memory's source date.
ReasoningObject candidate_from_record(const ranking::MemoryObject& memory, ObjectDate date);
std::vector<ReasoningObject> collect_reasoning_objects(const std::vector<ReasoningHit>& hits);

// The object's block in every prompt that lists objects: its id and text,
// its date, the flagged warning and one line per edge.
std::string render_object_for_prompt(const ReasoningObject& object);
// The blocks of all objects, in order, joined with nothing between them.
std::string objects_block(const std::vector<ReasoningObject>& objects);
// Whether some edge leads to a key outside the shown objects.
bool has_unseen_edge(const std::vector<ReasoningObject>& objects);
// A text longer than `limit` characters is cut after `limit` characters and
// " [trimmed]" is appended.
void trim_object_text(ReasoningObject& object, size_t limit);

// The 26-character text of a key; anything else gives none.
std::optional<ObjectKey> parse_cited_key(const std::string& text);
// The keys of the texts that parse, in order, repeats kept.
std::vector<ObjectKey> collect_cited_keys(const std::vector<std::string>& ids);
// The text forms of the objects' keys, sorted by bytes, repeats kept.
std::vector<std::string> citable_ids(const std::vector<ReasoningObject>& objects);

}  // namespace tq::reasoning
