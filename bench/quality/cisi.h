// The CISI test collection as its three files give it: CISI.ALL (documents:
// ".I id", then ".T" title, ".A" authors, ".W" abstract, ".X" references),
// CISI.QRY (queries: ".I id", ".W" text, sometimes ".T", ".A", ".B") and
// CISI.REL (one "query document ..." judgement a line). Reads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"

namespace tq::bench::quality {

struct CisiItem {
  uint32_t id = 0;
  std::string text;   // documents: title, a blank line, abstract; queries: the question
  std::string title;  // documents: the title alone; queries: empty
};

struct Cisi {
  std::vector<CisiItem> documents;
  std::vector<CisiItem> queries;
  // query id -> the ids of the documents judged relevant to it
  std::map<uint32_t, std::set<uint32_t>> relevant;
};

Result<Cisi, Error> read_cisi(const std::filesystem::path& dir);

}  // namespace tq::bench::quality
