// tq_bench_index: figures of the in-memory search structures, each printed
// with its comparison measured in the same run: exact vector search against
// faiss IndexFlatIP, quantised search with exact re-rank against faiss
// IndexPQ, and BM25 against SQLite FTS5 on the same corpus.
//
//   tq_bench_index [--vectors=N] [--dim=D] [--queries=Q] [--k=K] [--train=T]
//                  [--docs=N] [--fts-queries=Q] [--seed=S] [--vectors-only]
//                  [--fts-only]
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bench_common.h"

namespace {

bool flag_value(std::string_view arg, std::string_view name, size_t* out) {
  if (arg.substr(0, name.size()) != name || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  *out = std::strtoull(arg.data() + name.size() + 1, nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tq::bench::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t seed = o.seed;
    if (flag_value(arg, "--vectors", &o.vectors) || flag_value(arg, "--dim", &o.dim) ||
        flag_value(arg, "--queries", &o.queries) || flag_value(arg, "--k", &o.k) ||
        flag_value(arg, "--train", &o.train) || flag_value(arg, "--docs", &o.docs) ||
        flag_value(arg, "--fts-queries", &o.fts_queries))
      continue;
    if (flag_value(arg, "--seed", &seed)) {
      o.seed = static_cast<uint32_t>(seed);
      continue;
    }
    if (arg == "--vectors-only") {
      o.vectors_only = true;
      continue;
    }
    if (arg == "--fts-only") {
      o.fts_only = true;
      continue;
    }
    std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
    return 2;
  }
  if (o.dim == 0 || o.dim > 65535 || o.vectors == 0 || o.k == 0) {
    std::fprintf(stderr, "--vectors, --dim (at most 65535) and --k must be positive\n");
    return 2;
  }
  if (!o.fts_only) tq::bench::run_vector_bench(o);
  if (!o.vectors_only) tq::bench::run_fts_bench(o);
  return 0;
}
