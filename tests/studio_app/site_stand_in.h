// The loopback site service (site_service.py) for the studio's tests: its
// plan written as JSON, the requests it received read back, and the
// settings that point the studio at it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_contents.h"
#include "common/loopback_service.h"
#include "common/scoped_env.h"
#include "studio_fixture.h"

namespace tq::studio_app::testing {

class SiteStandIn {
 public:
  void plan(const Json& plan) const {
    const auto temp = service_.folder() / "plan.json.tmp";
    std::ofstream(temp, std::ios::trunc) << plan.dump();
    std::filesystem::rename(temp, service_.folder() / "plan.json");
  }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(service_.folder() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  std::vector<Json> requests_to(const std::string& method, const std::string& path) const {
    std::vector<Json> out;
    for (const Json& r : requests()) {
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    }
    return out;
  }
  const std::string& base() const { return service_.base(); }

 private:
  tq::testing::LoopbackService service_{"tests/studio_app/site_service.py", "the site service stand-in",
                                        "tq-site-service"};
  tq::testing::ScopedEnv url_{"TAVELQUORN_LIVE_URL", service_.base()};
  tq::testing::ScopedEnv token_{"TAVELQUORN_LIVE_TOKEN", std::string("configured-but-unused")};
};

}  // namespace tq::studio_app::testing
