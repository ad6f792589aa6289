// False positives and speed of the secret scan on text that holds no secret:
// the abstracts of the CISI test collection (prose) and a generated folder of
// code and configuration files. Prints the lines the scan changed in each
// (every one a false positive) and the scan's MB/s beside a plain line split
// of the same text measured in the same run. Then the time of ingest's
// redaction and of the hosted-site tools' private-file check on files of 1
// and 5 MB written as one line (sitemaps, feeds, minified scripts, JSON data,
// source maps), beside the same bytes cut into lines, their floor: linear
// work keeps the two close. Last, the same two on texts of 1, 5 and 20 MB
// made to cost the most (adversarial_texts.h), beside a line split of the
// same bytes, their floor.
//
//   tq_bench_secret_scan <path of CISI.ALL> [--show]   (--show prints each changed line)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/machine.h"
#include "adversarial_texts.h"
#include "generated_sources.h"
#include "handlers/live/published_files.h"
#include "one_line_files.h"
#include "secret_scan/secret_scan.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Text {
  std::string name;
  std::string body;
};

// The ".W" section of every record: from the line after ".W" to the next
// line that opens a section.
std::vector<Text> cisi_abstracts(const std::string& all) {
  std::vector<Text> out;
  std::string id;
  bool in_abstract = false;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    if (line.size() >= 2 && line[0] == '.' && line[1] >= 'A' && line[1] <= 'Z') {
      in_abstract = line.starts_with(".W");
      if (line.starts_with(".I ")) id = line.substr(3);
      if (in_abstract) out.push_back({"CISI " + id, ""});
      continue;
    }
    if (in_abstract) out.back().body.append(line).push_back('\n');
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

struct Tally {
  uint64_t texts = 0;
  uint64_t lines = 0;
  uint64_t changed = 0;
  uint64_t bytes = 0;
};

Tally scan_all(const std::vector<Text>& texts, bool show) {
  Tally tally;
  for (const Text& text : texts) {
    const tq::secret_scan::SecretScanResult result = tq::secret_scan::scan_secrets(text.body);
    ++tally.texts;
    tally.bytes += text.body.size();
    const std::vector<std::string_view> before = lines_of(text.body);
    tally.lines += before.size();
    tally.changed += result.redacted_lines;
    if (!show || result.redacted_lines == 0) continue;
    const std::vector<std::string_view> after = lines_of(result.text);
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
      if (before[i] != after[i]) std::printf("  %s: %.*s\n", text.name.c_str(), static_cast<int>(after[i].size()), after[i].data());
    }
  }
  return tally;
}

// MB/s of the scan over the texts, and of counting their lines (the floor:
// one pass over the same bytes), best of three rounds each.
void print_speed(const char* label, const std::vector<Text>& texts, uint64_t bytes) {
  double scan_best = 1e9, split_best = 1e9;
  uint64_t sink = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    for (const Text& text : texts) sink += tq::secret_scan::scan_secrets(text.body).redacted_lines;
    scan_best = std::min(scan_best, std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    for (const Text& text : texts) sink += lines_of(text.body).size();
    split_best = std::min(split_best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%s: scan %.1f MB/s, line split %.1f MB/s (scan %.1f times slower)%s\n", label, mb / scan_best,
              mb / split_best, scan_best / split_best, sink == 0 ? " " : "");
}

void print_tally(const char* label, const Tally& t) {
  std::printf("%s: %llu texts, %llu lines, %.2f MB; lines changed (false positives): %llu\n", label,
              static_cast<unsigned long long>(t.texts), static_cast<unsigned long long>(t.lines),
              static_cast<double>(t.bytes) / 1e6, static_cast<unsigned long long>(t.changed));
}

// Best of three rounds of `work`, in milliseconds.
template <typename Work>
double best_ms(Work work) {
  double best = 1e12;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

void print_one_line_rows(size_t bytes) {
  for (const tq::bench::OneLineFile& file : tq::bench::generate_one_line_files(bytes)) {
    uint64_t sink = 0;
    const auto scan = [&](const std::string& text) {
      return best_ms([&] { sink += tq::secret_scan::scan_secrets(text).redacted_lines; });
    };
    const auto check = [&](const std::string& text) {
      return best_ms([&] {
        sink += tq::handlers::private_file_reason({file.name, std::string_view(text)}).has_value() ? 1 : 0;
      });
    };
    const double scan_one = scan(file.one_line), scan_lines = scan(file.in_lines);
    const double check_one = check(file.one_line), check_lines = check(file.in_lines);
    std::printf("%-15s %.1f MB one line: redaction %.1f ms (in lines %.1f ms, %.2fx), private-file check %.1f ms "
                "(in lines %.1f ms, %.2fx)%s\n",
                file.name.c_str(), static_cast<double>(file.one_line.size()) / 1e6, scan_one, scan_lines,
                scan_one / scan_lines, check_one, check_lines, check_one / check_lines, sink == 0 ? "" : " ");
  }
}

// The scan and the private-file check of texts made to cost them the most,
// beside a line split of the same bytes, best of three rounds each. Their
// MB/s compare with the scan's on real text above.
void print_adversarial_rows(size_t bytes) {
  for (const tq::bench::AdversarialText& adversarial : tq::bench::generate_adversarial_texts(bytes)) {
    const std::string& text = adversarial.text;
    const double mb = static_cast<double>(text.size()) / 1e6;
    uint64_t sink = 0;
    const double split = best_ms([&] { sink += lines_of(text).size(); });
    const double scan = best_ms([&] { sink += tq::secret_scan::scan_secrets(text).redacted_lines; });
    const double check = best_ms([&] {
      sink += tq::handlers::private_file_reason({"notes.txt", std::string_view(text)}).has_value() ? 1 : 0;
    });
    std::printf("%-15s %4.1f MB: redaction %.1f ms (%.1f MB/s), private-file check %.1f ms (%.1f MB/s); "
                "line split %.2f ms (%.0f MB/s)%s\n",
                adversarial.name.c_str(), mb, scan, mb * 1e3 / scan, check, mb * 1e3 / check, split,
                mb * 1e3 / split, sink == 0 ? "" : " ");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path of CISI.ALL> [--show]\n", argv[0]);
    return 2;
  }
  const bool show = argc > 2 && std::strcmp(argv[2], "--show") == 0;
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  if (!in || all.str().empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  tq::bench::print_machine();
  const std::vector<Text> cisi = cisi_abstracts(all.str());
  std::vector<Text> tree;
  for (auto& file : tq::bench::generate_source_tree(2000, 7)) tree.push_back({std::move(file.name), std::move(file.text)});

  const Tally prose = scan_all(cisi, show);
  print_tally("CISI abstracts", prose);
  const Tally code = scan_all(tree, show);
  print_tally("generated code and configuration", code);
  print_speed("CISI abstracts", cisi, prose.bytes);
  print_speed("generated code and configuration", tree, code.bytes);
  tq::bench::print_machine();
  print_one_line_rows(1'000'000);
  print_one_line_rows(5'000'000);
  tq::bench::print_machine();
  for (size_t bytes : {1'000'000, 5'000'000, 20'000'000}) print_adversarial_rows(bytes);
  return 0;
}
