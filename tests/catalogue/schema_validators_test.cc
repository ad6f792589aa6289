// Every advertised schema must compile in two real draft 2020-12 validators
// (Ajv in strict mode, python3-jsonschema), and every tool's results, with
// all optional members present and with none, must validate against the
// tool's own output schema. Instances that break a schema must be rejected,
// so the check cannot pass vacuously.
#include "record_samples.h"
#include "catalogue/catalogue.h"
#include "catalogue/record_json.h"
#include "catalogue/record_schema.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace tq::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::full_sample;
using testing::minimal_sample;

// The default of -1 stands for a command that could not be started, so a test that expects 0 fails
// on it. Otherwise status is the raw value from pclose, not an exit code: on Linux a script that
// exits with 1 gives 256.
struct CommandOutcome {
  int status = -1;
  std::string output;
};

// Runs the command through the shell and returns what it printed. Stderr is folded into stdout so
// that a script's error text ends up in the assertion message.
CommandOutcome run(const std::string& command) {
  CommandOutcome outcome;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return outcome;
  std::array<char, 4096> buffer;
  size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) outcome.output.append(buffer.data(), got);
  // The loop above has read to end of file before pclose waits for the child, so the child cannot
  // hang on a full pipe.
  outcome.status = pclose(pipe);
  return outcome;
}

// The same object without its first required member.
Json without_first_required(const Json& instance, const Json& schema) {
  Json broken = instance;
  auto required = schema.find("required");
  // With required ["a", "b"] the copy loses "a". A schema that requires nothing gives back an
  // unchanged copy, so a caller that lists the result as invalid must know that the schema has
  // required members.
  if (required != schema.end() && !required->empty()) broken.erase(required->at(0).get<std::string>());
  return broken;
}

// Writes each schema and instance to a JSON file of its own and collects the paths in manifest_.
// File names derive from the entry name, so two entries with one name would overwrite each other's
// files.
class ManifestWriter {
 public:
  explicit ManifestWriter(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  void add(const std::string& name, const Json& schema, const std::vector<Json>& valid,
           const std::vector<Json>& invalid) {
    Json entry = Json::object();
    entry["name"] = name;
    // For the name "x.input" this gives x.input.schema.json, then x.input.valid0.json,
    // x.input.valid1.json and x.input.invalid0.json.
    entry["schema"] = write(name + ".schema", schema);
    entry["valid"] = Json::array();
    entry["invalid"] = Json::array();
    for (size_t i = 0; i < valid.size(); ++i)
      entry["valid"].push_back(write(name + ".valid" + std::to_string(i), valid[i]));
    for (size_t i = 0; i < invalid.size(); ++i)
      entry["invalid"].push_back(write(name + ".invalid" + std::to_string(i), invalid[i]));
    manifest_.push_back(std::move(entry));
  }

  // Call this after the last add: the manifest file holds just the entries collected so far.
  std::string finish() { return write("manifest", manifest_); }

 private:
  std::string write(const std::string& stem, const Json& value) {
    fs::path path = dir_ / (stem + ".json");
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed on.
    std::ofstream(path) << value.dump(1);
    return path.string();
  }

  fs::path dir_;
  Json manifest_ = Json::array();
};

// P is the tool's argument record and R its result record. An input schema may require nothing,
// and then no invalid instance can be made by dropping a member. The output side has no such
// check, so each result schema has to require something.
template <class P, class R>
void add_tool(ManifestWriter& writer, const char* name) {
  const Json& input = *record_schema<P>();
  const Json full_args = to_json(full_sample<P>());
  writer.add(std::string(name) + ".input", input, {full_args, to_json(minimal_sample<P>())},
             input.contains("required") ? std::vector<Json>{without_first_required(full_args, input)}
                                        : std::vector<Json>{});

  const Json& output = *record_schema<R>();
  const Json full_result = to_json(full_sample<R>());
  writer.add(std::string(name) + ".output", output, {full_result, to_json(minimal_sample<R>())},
             {without_first_required(full_result, output)});
}

std::string write_manifest(const fs::path& dir) {
  // Process ids are reused, so a folder of the same name may remain from an earlier run; its files
  // must not mix with the new ones.
  fs::remove_all(dir);
  ManifestWriter writer(dir);
#define TQ_ADD_TOOL(name, P, R) add_tool<P, R>(writer, #name);
  TQ_TOOL_LIST(TQ_ADD_TOOL)
#undef TQ_ADD_TOOL

  // A hit whose relevance is not finite: written as null it would break the
  // whole answer; written finite it validates.
  RecallResult recall = full_sample<RecallResult>();
  recall.hits[0].relevance = std::nanf("");
  Json finite = to_json(recall);
  Json with_null = finite;
  // Listing the null variant as invalid shows that the schema rejects null here, which gives the
  // acceptance of the finite one its meaning.
  with_null["hits"][0]["relevance"] = nullptr;
  DiagnosticsResult report = full_sample<DiagnosticsResult>();
  report.reasoning_hardware.ram_gb = INFINITY;
  writer.add("not_finite.recall", *record_schema<RecallResult>(), {finite}, {with_null});
  writer.add("not_finite.diagnostics", *record_schema<DiagnosticsResult>(), {to_json(report)}, {});

  // The whole tools/list answer's schemas, as a client receives them.
  for (const Json& tool : tools_list_json()) {
    // No instances are given, so these entries just have to compile. The "listed." prefix keeps
    // their files apart from those of add_tool.
    writer.add("listed." + tool["name"].get<std::string>() + ".input", tool["inputSchema"], {}, {});
    writer.add("listed." + tool["name"].get<std::string>() + ".output", tool["outputSchema"], {}, {});
  }
  return writer.finish();
}

// The manifest is written once for the suite and both tests read it, so neither may change the
// folder. The process id in its name keeps test runs at the same time apart.
class SchemaValidators : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("tq-tool-schemas-" + std::to_string(::getpid()));
    manifest_ = write_manifest(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static const std::string& manifest_path() { return manifest_; }

 private:
  static inline fs::path dir_;
  static inline std::string manifest_;
};

TEST_F(SchemaValidators, AjvDraft2020StrictCompilesEverySchemaAndChecksSamples) {
  const fs::path script = fs::path(TQ_SOURCE_DIR) / "tests/catalogue/validator/validate.mjs";
  ASSERT_TRUE(fs::exists(fs::path(TQ_SOURCE_DIR) / "tests/catalogue/validator/node_modules/ajv"))
      << "Ajv is not installed: run `npm ci` in tests/catalogue/validator";
  CommandOutcome outcome = run("node " + script.string() + " " + manifest_path());
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  // A script that ended early with status 0 would print no summary, so the summary is checked too.
  // The comma and space before the 0 keep "10 problems" from matching.
  EXPECT_NE(outcome.output.find(", 0 problems"), std::string::npos) << outcome.output;
}

TEST_F(SchemaValidators, PythonJsonschemaDraft202012CompilesEverySchemaAndChecksSamples) {
  const fs::path script = fs::path(TQ_SOURCE_DIR) / "tests/catalogue/validate_schemas.py";
  // Debian's python3-jsonschema, not whatever python3 comes first on PATH.
  CommandOutcome outcome = run("/usr/bin/python3 " + script.string() + " " + manifest_path());
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find(", 0 problems"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace tq::catalogue
