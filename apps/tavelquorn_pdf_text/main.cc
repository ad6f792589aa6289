// tavelquorn_pdf_text: the helper the daemon runs for every PDF, so that a
// malformed file can only take this process down. Reads the PDF on standard
// input and answers on standard output ("T" and the text, or "E" and the
// error message); its address space is limited by --address-space BYTES.
// The daemon always passes that option; a run without it is a person's,
// who gets the usage instead of an answer meant for the daemon.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pdf_parser.h"

namespace {

constexpr char kUsage[] =
    "Usage: tavelquorn_pdf_text --address-space BYTES < file.pdf\n"
    "\n"
    "The TavelQuorn daemon runs this helper for each PDF it reads, so that a broken file\n"
    "can only stop the helper. It reads the PDF on standard input and answers the daemon\n"
    "on standard output; there is nothing in it to run by hand.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  uint64_t address_space = 0;
  bool limit_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--address-space" && i + 1 < argc) {
      address_space = std::strtoull(argv[++i], nullptr, 10);
      limit_given = true;
    } else {
      limit_given = false;
      break;
    }
  }
  if (!limit_given) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return tq::sources::run_pdf_text_helper(address_space);
}
