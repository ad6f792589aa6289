/*
 * Provides the fixtures the model tests build on and fixes the process's model settings before
 * main runs. Scripted workers are put together in steps: frame_bytes lays out a frame,
 * printf_bytes turns it into escapes, and write_script saves the commands as an executable file.
 * The remaining helpers supply paths, temporary folders and predictable texts.
 */
#include "common/temp_dir.h"
#include "models_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "base/settings.h"

namespace tq::test {

namespace {

// Keeps llama.cpp small and quiet for every test of this binary. One
// thread each: the tests check vectors and answers, not speed, and on the
// tiny models a second thread mostly waits at llama.cpp's barriers.
struct RuntimeEnvironment {
  RuntimeEnvironment() {
    ::setenv("TAVELQUORN_EMBED_THREADS", "1", 1);
    ::setenv("TAVELQUORN_REASONING_THREADS", "1", 1);
    ::setenv("TAVELQUORN_REASONING_GPU", "off", 1);
    // reasoning.log goes to a private folder, never the user's.
    static const std::string data = make_temp_dir("xdg").string();
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  }
};
// Being a global, it is built before main, so the variables are in place before a test can read
// them.
const RuntimeEnvironment g_environment;

}  // namespace

std::string tiny_model(const char* file) { return std::string(TQ_TEST_MODELS_DIR) + "/" + file; }

std::filesystem::path worker_program() { return std::filesystem::path(TQ_BIN_DIR) / "tavelquorn_model_worker"; }

std::string hellos(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += "hello ";
  return text;
}

std::vector<std::string> distinct_texts(size_t count) {
  static const char* kWords[] = {"kettle", "invoice", "garden",  "train",  "violin", "harbour", "lantern", "meadow",
                                 "copper", "glacier", "pepper",  "tunnel", "orchid", "saddle",  "walnut",  "beacon",
                                 "anchor", "thistle", "compass", "falcon", "marble", "quarry",  "ribbon",  "spindle"};
  constexpr size_t kCount = sizeof kWords / sizeof *kWords;
  std::vector<std::string> texts;
  for (size_t n = 0; n < count; ++n) {
    // Text n takes words n and n + 11, wrapping at 24: text 0 is "kettle tunnel 0" and text 1 is
    // "invoice orchid 1". The number keeps text 24 different from text 0.
    texts.push_back(std::string(kWords[n % kCount]) + " " + kWords[(n + 11) % kCount] + " " + std::to_string(n));
  }
  return texts;
}

std::filesystem::path make_temp_dir(std::string_view tag) { return tq::testing::process_temp_dir("tq-runtime", tag); }

std::string frame_bytes(uint8_t kind, std::string_view body) {
  std::string out;
  const uint32_t n = static_cast<uint32_t>(body.size());
  // The length is little-endian and leaves out the kind byte: a body of 300 bytes starts with 2c
  // 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.push_back(static_cast<char>(kind));
  out.append(body);
  return out;
}

std::string printf_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a signed byte of 0x80 or more would give a negative index into kHex.
  for (unsigned char c : bytes) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::filesystem::path write_script(const std::filesystem::path& dir, std::string_view name, std::string_view body) {
  const std::filesystem::path path = dir / std::string(name);
  std::ofstream out(path, std::ios::binary);
  out << "#!/bin/bash\n" << body << "\n";
  // Closing flushes the text and ends the write access; Linux refuses to execute a file that is
  // still open for writing.
  out.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string good_hello_json() {
  // Version and protocol must equal the daemon's own, or each scripted start fails as a mismatch.
  return R"({"model_id":"","dim":0,"max_document_tokens":0,"prompt_budget_tokens":null,"version":"2.1.2","protocol":1})";
}

}  // namespace tq::test
