// A program that holds one symbol of each layer the link check looks for:
// a llama.cpp function, a store engine function and a real reference to
// Poppler, so it also needs Poppler's shared library.
#include <poppler/cpp/poppler-global.h>

extern "C" int llama_fixture_load() { return 1; }

namespace tq::engine {
int fixture_open() { return 2; }
}  // namespace tq::engine

int main(int argc, char**) {
  if (argc > 5) return static_cast<int>(poppler::convert_date_t("D:20000101000000"));
  return llama_fixture_load() + tq::engine::fixture_open() - 3;
}
