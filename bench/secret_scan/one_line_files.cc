/*
 * Builds each test file twice from the same generated records, once as a single long line and once
 * cut by line feeds, so that the cost of one huge line can be set beside that of ordinary lines.
 * Every format hands a head, a tail and a record maker to one shared loop, which calls the maker
 * with 0, 1, 2 and so on until the size is reached. Content depends on that number alone, so
 * repeated calls give equal files.
 */
#include "one_line_files.h"

#include <cstdio>
#include <functional>

namespace tq::bench {

namespace {

// Records from `record(i)` until the file is `bytes` long, between a head
// and a tail; `in_lines` puts a line feed after the head and each record.
OneLineFile build(std::string name, size_t bytes, const std::string& head, const std::string& tail,
                  const std::function<std::string(size_t)>& record) {
  OneLineFile file{std::move(name), head, head + "\n"};
  // Only one_line is measured, and before the tail is added, so in_lines ends up longer by one
  // byte per record plus one for the head. A record must hold no line feed, which would break
  // one_line, and must not be empty, or the loop would never end.
  for (size_t i = 0; file.one_line.size() < bytes; ++i) {
    const std::string r = record(i);
    file.one_line += r;
    file.in_lines += r + "\n";
  }
  file.one_line += tail;
  file.in_lines += tail;
  return file;
}

std::string day(size_t i) {
  char text[16];
  // Days stop at 28 so that every month, February included, gets a valid date: i = 13 gives
  // 2024-02-14.
  std::snprintf(text, sizeof text, "2024-%02zu-%02zu", 1 + i % 12, 1 + i % 28);
  return text;
}

}  // namespace

std::vector<OneLineFile> generate_one_line_files(size_t bytes) {
  std::vector<OneLineFile> files;
  files.push_back(build("sitemap.xml", bytes,
                        R"(<?xml version="1.0" encoding="UTF-8"?><urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">)",
                        "</urlset>", [](size_t i) {
                          return "<url><loc>https://harbor.example/posts/" + std::to_string(i) +
                                 "-notes-from-the-harbor?lang=en&amp;ref=feed</loc><lastmod>" + day(i) +
                                 "T10:" + std::to_string(10 + i % 50) +
                                 ":00+00:00</lastmod><changefreq>weekly</changefreq><priority>0.8</priority></url>";
                        }));
  files.push_back(build("feed.atom", bytes,
                        R"(<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom"><title>Harbor</title>)",
                        "</feed>", [](size_t i) {
                          const std::string n = std::to_string(i);
                          return "<entry><title>Notes " + n + "</title><link href=\"https://harbor.example/p/" + n +
                                 "\"/><id>urn:uuid:123e4567-e89b-12d3-a456-" + std::to_string(426614174000 + i) +
                                 "</id><updated>" + day(i) + "T08:00:00Z</updated><summary type=\"html\">A walk "
                                 "along the quay, the boats, the market: password: none.</summary></entry>";
                        }));
  files.push_back(build("app.min.js", bytes, "(()=>{\"use strict\";", "})();", [](size_t i) {
    const std::string n = std::to_string(i);
    return "var a" + n + "=function(e,t){const r={method:\"POST\",headers:{\"Content-Type\":\"application/json\","
           "Authorization:\"Bearer \"+t.token},body:JSON.stringify({user:e.user,password:e.password})};return fetch("
           "\"https://api.harbor.example/v1/s/" + n + "?page=\"+e.page+\"&size=20\",r).then(function(n){return n.ok?"
           "n.json():Promise.reject(n.status)})},b" + n + "=[1,2,3].map(x=>x*" + n + ");";
  }));
  // Each record ends in a comma, so the tail supplies an empty object to keep the array valid
  // JSON.
  files.push_back(build("data.json", bytes, "[", "{}]", [](size_t i) {
    const std::string n = std::to_string(i);
    return "{\"id\":" + n + ",\"name\":\"Boat " + n + "\",\"url\":\"https://harbor.example/b/" + n +
           "\",\"tags\":[\"sail\",\"quay\"],\"updated\":\"" + day(i) + "T10:00:00Z\",\"owner\":{\"name\":\"Ann\","
           "\"email\":\"ann@harbor.example\"},\"note\":\"moored at: pier " + n + "; keys: at the office\"},";
  }));
  files.push_back(build("app.min.js.map", bytes, R"({"version":3,"file":"app.min.js","sources":["src/app.ts"],"mappings":")",
                        "\"}", [](size_t i) {
                          // Records are 10 bytes each, the shortest here, so this file has the
                          // most line feeds in its cut copy: i = 5 gives "KAAK,CAAC;".
                          static const char* kSegments[] = {"AAAA", "CAAC", "GAAG", "EAAE", "IAAI", "KAAK", "MAAM"};
                          return std::string(kSegments[i % 7]) + "," + kSegments[(i + 3) % 7] + ";";
                        }));
  return files;
}

}  // namespace tq::bench
