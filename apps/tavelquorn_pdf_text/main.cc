// tavelquorn_pdf_text: the helper the daemon runs for every PDF, so that a
// malformed file can only take this process down. Reads the PDF on standard
// input and answers on standard output ("T" and the text, or "E" and the
// error message); its address space is limited by --address-space BYTES.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pdf_parser.h"

int main(int argc, char** argv) {
  uint64_t address_space = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--address-space" && i + 1 < argc) {
      address_space = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: tavelquorn_pdf_text [--address-space BYTES] < file.pdf\n");
      return 2;
    }
  }
  return tq::sources::run_pdf_text_helper(address_space);
}
