// tq_bench_ann: the quantised search of the vector index on real vectors,
// the GloVe 6B 100-d word vectors (as nearest-neighbour benchmarks use them:
// angular distance, held-out words as queries). 1,000 words chosen by a fixed
// seed are the queries; the others are the index's vectors, stored as fp16
// like a store's embeddings. Reports recall@10 after the exact re-rank
// against exact search, and queries per second one query at a time, beside
// faiss IndexPQ (the same subquantizers and centroids), IndexPQ with a flat
// re-rank of the same shortlist, IndexIVFPQ with re-rank and hnswlib, each
// tuned along its search parameter to the recall ours reaches.
//
//   tq_bench_ann [--glove FILE] [--queries N]
// default: $TQ_GLOVE_VECTORS, or the file scripts/setup kept when this was built.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/settings.h"
#include "common/fp16_records.h"
#include "common/machine.h"
#include "make_glove_embedder/glove_file.h"
#include "vector/codebook.h"
#include "vector/fp16_section.h"
#include "vector/normalise.h"
#include "workers/worker_pool.h"
#include "vector/sidecar.h"

#ifdef TQ_BENCH_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexPQ.h>
#include <faiss/IndexRefine.h>
#include <omp.h>
#endif
#ifdef TQ_BENCH_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

#ifndef TQ_GLOVE_VECTORS_DEFAULT
#define TQ_GLOVE_VECTORS_DEFAULT ""
#endif

namespace {

using namespace tq;
using Clock = std::chrono::steady_clock;

constexpr size_t kK = 10;
// About sqrt(n) lists, each trained on 40 points, as faiss advises.
constexpr size_t kIvfLists = 512;
// Used twice: for the shuffle that picks the query words and for the random choices hnswlib makes
// while building its graph.
constexpr uint32_t kSeed = 20240601;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Row i of unit is the vector whose number is i everywhere: in our keys, in faiss labels and in
// hnswlib labels. That shared numbering is what lets recall_at_k compare answers from different
// libraries.
struct Data {
  size_t dim = 0;
  size_t n = 0;                 // index vectors
  std::vector<float> unit;      // n x dim: fp16-rounded, normalised (what the index holds)
  // Scaled to unit length but not rounded to fp16, unlike the index vectors.
  std::vector<std::vector<float>> queries;
};

using Answers = std::vector<std::vector<uint64_t>>;

// Compares sets, so the order within an answer does not matter, and a short answer simply counts
// as misses. With 1,000 queries of 10 true neighbours, 9,600 found gives 0.96. Both lists must
// follow the same query order, and got needs an entry for every query in truth.
double recall_at_k(const Answers& truth, const Answers& got) {
  size_t found = 0, wanted = 0;
  for (size_t q = 0; q < truth.size(); ++q) {
    std::unordered_set<uint64_t> mine(got[q].begin(), got[q].end());
    for (uint64_t t : truth[q]) {
      ++wanted;
      found += mine.count(t);
    }
  }
  return wanted ? static_cast<double>(found) / static_cast<double>(wanted) : 0.0;
}

// Runs every query once, one at a time; queries per second and the answers.
std::pair<double, Answers> timed(const Data& d, const std::function<std::vector<uint64_t>(const float*)>& search) {
  Answers out(d.queries.size());
  const auto t0 = Clock::now();
  // The time includes turning each library's result into plain numbers, since the search callbacks
  // do that themselves.
  for (size_t q = 0; q < d.queries.size(); ++q) out[q] = search(d.queries[q].data());
  return {static_cast<double>(d.queries.size()) / seconds_since(t0), std::move(out)};
}

void line(const std::string& what, double recall, double qps, const std::string& note = "") {
  std::printf("  %-58s recall@10 %.3f  %9.1f queries/s%s%s\n", what.c_str(), recall, qps, note.empty() ? "" : "  ",
              note.c_str());
  // Flushed so that each result shows as soon as it is measured, even when the output goes to a
  // pipe.
  std::fflush(stdout);
}

// Tries the settings in order and reports the first whose recall reaches
// `target` (or the last one when none does).
void tuned(const std::string& name, const std::vector<int>& settings, const std::string& setting_name,
           double target, const Answers& truth, const std::function<std::pair<double, Answers>(int)>& run) {
  // Settings are expected from cheapest to dearest, so the first to reach the target is also the
  // quickest fair match. Each one tried runs the full query set, and the speed reported belongs to
  // the same run as the recall.
  for (size_t i = 0; i < settings.size(); ++i) {
    auto [qps, answers] = run(settings[i]);
    const double r = recall_at_k(truth, answers);
    if (r >= target || i + 1 == settings.size()) {
      line(name + ", " + setting_name + " " + std::to_string(settings[i]), r, qps,
           r >= target ? "" : "(never reached the target)");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A variable that is set but empty counts as unset.
  std::string path = std::getenv("TQ_GLOVE_VECTORS") && *std::getenv("TQ_GLOVE_VECTORS")
                         ? std::getenv("TQ_GLOVE_VECTORS")
                         : TQ_GLOVE_VECTORS_DEFAULT;
  size_t query_count = 1000;
  // Options come in name and value pairs. A lone last argument never enters this loop; the parity
  // check after it catches that case: with only "--glove", argc is 2 and the program ends with the
  // usage text.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--glove") path = argv[i + 1];
    else if (arg == "--queries") query_count = std::strtoull(argv[i + 1], nullptr, 10);
    else return std::fprintf(stderr, "usage: tq_bench_ann [--glove FILE] [--queries N]\n"), 2;
  }
  if (argc % 2 == 0) return std::fprintf(stderr, "usage: tq_bench_ann [--glove FILE] [--queries N]\n"), 2;
  auto glove = make_glove_embedder::read_glove_file(path);
  if (!glove.ok()) {
    std::fprintf(stderr, "tq_bench_ann: %s (scripts/setup keeps the file; TQ_GLOVE_VECTORS names it)\n",
                 glove.error().message.c_str());
    return 1;
  }
  bench::print_machine();

  // Held-out queries: a seeded choice of words; the rest, in frequency order,
  // are the index.
  Data d;
  d.dim = glove->dims;
  const size_t total = glove->words.size();
  std::vector<size_t> order(total);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(kSeed));
  std::vector<bool> is_query(total, false);
  // Marks the first entries of the shuffled order by rank, so the loop below can still walk the
  // words in file order. The min keeps a count larger than the word list within bounds.
  for (size_t i = 0; i < std::min(query_count, total); ++i) is_query[order[i]] = true;
  d.n = total - std::min(query_count, total);
  bench::Fp16Records records(d.n, d.dim);
  d.unit.resize(d.n * d.dim);
  // rank walks every word, while i advances only for index vectors and keeps the rows dense. If
  // rank 1 is a query, ranks 0, 2 and 3 become rows 0, 1 and 2.
  for (size_t rank = 0, i = 0; rank < total; ++rank) {
    std::span<const float> v(glove->vector(rank), d.dim);
    if (is_query[rank]) {
      d.queries.push_back(vector::unit_normalised(v));
      continue;
    }
    const std::vector<uint8_t> bytes = vector::fp16_section_from_f32(v);
    std::copy(bytes.begin(), bytes.end(), records.section(i));
    // Decodes the very bytes just stored, so the other libraries index the same rounded values
    // that our re-rank reads. Rounding shifts the length slightly away from one, hence the second
    // normalisation.
    vector::fp16_section_decode_into(bytes, d.unit.data() + i * d.dim);
    vector::normalise_in_place(std::span<float>(d.unit.data() + i * d.dim, d.dim));
    ++i;
  }
  // Everything needed has been copied out, so the loaded words and vectors are dropped before the
  // indexes are built. Nothing after this may use glove or a span into it.
  glove = make_glove_embedder::GloveVectors{};
  std::printf("GloVe 6B 100-d: %zu vectors in the index (fp16), %zu held-out words as queries, top %zu\n", d.n,
              d.queries.size(), kK);

  const auto unit_at = [&](size_t i) { return std::span<const float>(d.unit.data() + i * d.dim, d.dim); };
  const auto numbers = [](const std::vector<vector::KeyDistance>& hits) {
    std::vector<uint64_t> out;
    for (const auto& h : hits) out.push_back(bench::key_number(h.key));
    return out;
  };
  workers::WorkerPool serial(0, 1);
  workers::WorkerPool& shared = workers::WorkerPool::shared();

  // ---- exact search: the truth ----
  vector::Sidecar exact = vector::Sidecar::with_capacity(nullptr, d.n);
  for (size_t i = 0; i < d.n; ++i) (void)exact.push(bench::numbered_key(i), unit_at(i));
  auto [exact_qps, truth] =
      timed(d, [&](const float* q) { return numbers(exact.search_top(records, {q, d.dim}, kK, shared).value()); });

  // ---- ours: quantised scan of every code, exact re-rank of the best 4k ----
  const uint16_t m = vector::num_subquantizers_for(static_cast<uint16_t>(d.dim));
  const uint64_t sample_size = vector::codebook_fit_sample_from(base::env_text_now("TAVELQUORN_CODEBOOK_FIT_SAMPLE"));
  // Rounding down can make the sample larger than asked: 399,000 vectors with a sample size of
  // 100,000 give a stride of 3 and 133,000 vectors. The inner max avoids dividing by zero, the
  // outer one a loop that never advances.
  const size_t stride = std::max<size_t>(1, d.n / std::max<uint64_t>(sample_size, 1));
  std::vector<std::vector<float>> sample;
  for (size_t i = 0; i < d.n; i += stride) sample.emplace_back(unit_at(i).begin(), unit_at(i).end());
  auto t0 = Clock::now();
  auto trained = vector::Codebook::train(sample, {}, static_cast<uint16_t>(d.dim), m, 256, 1);
  if (!trained.ok()) return std::fprintf(stderr, "training failed: %s\n", trained.error().to_string().c_str()), 1;
  // Read before the codes are made, so the printed time is for training alone.
  const double train_s = seconds_since(t0);
  auto codebook = std::make_shared<const vector::Codebook>(std::move(trained).value());
  vector::Sidecar approx = vector::Sidecar::with_capacity(codebook, d.n);
  for (size_t i = 0; i < d.n; ++i) (void)approx.push(bench::numbered_key(i), unit_at(i));
  std::printf("codebook: %u subquantizers x 256 centroids, trained on %zu vectors in %.1f s (8 rounds)\n", m,
              sample.size(), train_s);

  auto [ours_qps, ours] =
      timed(d, [&](const float* q) { return numbers(approx.search_top(records, {q, d.dim}, kK, shared).value()); });
  auto [ours_serial_qps, ours_serial] =
      timed(d, [&](const float* q) { return numbers(approx.search_top(records, {q, d.dim}, kK, serial).value()); });
  // Our recall becomes the bar for the libraries tuned below, so speeds are compared at similar
  // quality.
  const double target = recall_at_k(truth, ours);
  std::printf("one query at a time (ours with %zu threads per query and with 1; the others on 1 thread):\n",
              shared.parallelism());
  // Recall is 1 by definition here. The speed was measured on the shared pool, not on one thread.
  line("exact search (the truth)", 1.0, exact_qps);
  line("tavelquorn: PQ scan, exact re-rank of 4k=40 (" + std::to_string(shared.parallelism()) + " threads)", target,
       ours_qps);
  line("tavelquorn: the same on 1 thread", recall_at_k(truth, ours_serial), ours_serial_qps,
       ours_serial == ours ? "(same answers)" : "(ANSWERS DIFFER)");

#ifdef TQ_BENCH_HAVE_FAISS
  // faiss fills places it found no neighbour for with label -1. Cast to unsigned, that would
  // become a huge false number, so such places are left out.
  const auto labels_of = [](const std::vector<faiss::Index::idx_t>& labels) {
    std::vector<uint64_t> out;
    for (faiss::Index::idx_t l : labels)
      if (l >= 0) out.push_back(static_cast<uint64_t>(l));
    return out;
  };
  // These indexes use squared L2 distance, which ranks unit vectors as angular distance does: it
  // equals 2 - 2cos, so a cosine of 0.9 gives 0.2.
  const auto faiss_timed = [&](faiss::Index& index) {
    return timed(d, [&](const float* q) {
      std::vector<float> dist(kK);
      std::vector<faiss::Index::idx_t> labels(kK);
      index.search(1, q, static_cast<faiss::Index::idx_t>(kK), dist.data(), labels.data());
      return labels_of(labels);
    });
  };
  {
    // IndexPQ with our centroids (the same layout: subquantizer, centroid,
    // component), coding the same vectors.
    faiss::IndexPQ pq(static_cast<int>(d.dim), m, 8);
    pq.pq.centroids = codebook->centroids();
    // faiss keeps a transposed copy of the centroids, which has to be refreshed when they are set
    // by hand. The trained flag is also set by hand, because add refuses an untrained index and
    // calling train would replace our centroids.
    pq.pq.sync_transposed_centroids();
    pq.is_trained = true;
    pq.add(static_cast<faiss::Index::idx_t>(d.n), d.unit.data());
    omp_set_num_threads(1);
    auto [pq_qps, pq_answers] = faiss_timed(pq);
    line("faiss IndexPQ, same centroids, no re-rank", recall_at_k(truth, pq_answers), pq_qps);
    // Copies as many rows as pq already holds, so it must come after the add. It keeps only a
    // pointer to pq, which has to outlive it.
    faiss::IndexRefineFlat refined(&pq, d.unit.data());
    // Asks the base index for 4 x 10 = 40 candidates, the same shortlist as ours.
    refined.k_factor = 4;
    auto [refined_qps, refined_answers] = faiss_timed(refined);
    line("faiss IndexPQ + flat re-rank of 4k (IndexRefineFlat)", recall_at_k(truth, refined_answers), refined_qps);
  }
  {
    // Undoes the single-thread setting of the block above, so that training and filling use every
    // core; it returns to one thread before the searches.
    omp_set_num_threads(static_cast<int>(bench::usable_cores()));
    faiss::IndexFlatL2 coarse(static_cast<int>(d.dim));
    faiss::IndexIVFPQ ivf(&coarse, static_cast<int>(d.dim), kIvfLists, m, 8);
    std::vector<float> ivf_sample;
    // Aims for 40 x 512 = 20,480 training vectors spread over the whole index. With 399,000 rows
    // the stride is 19, which takes 21,000.
    for (size_t i = 0; i < d.n; i += std::max<size_t>(1, d.n / (40 * kIvfLists)))
      ivf_sample.insert(ivf_sample.end(), unit_at(i).begin(), unit_at(i).end());
    t0 = Clock::now();
    ivf.train(static_cast<faiss::Index::idx_t>(ivf_sample.size() / d.dim), ivf_sample.data());
    ivf.add(static_cast<faiss::Index::idx_t>(d.n), d.unit.data());
    std::printf("faiss IndexIVFPQ: %zu lists, %u x 8-bit codes, trained and filled in %.1f s (%u threads)\n", kIvfLists, m,
                seconds_since(t0), bench::usable_cores());
    omp_set_num_threads(1);
    faiss::IndexRefineFlat refined(&ivf, d.unit.data());
    refined.k_factor = 4;
    tuned("faiss IndexIVFPQ + flat re-rank of 4k", {1, 2, 4, 8, 16, 32, 64, 128, 256}, "nprobe", target, truth,
          [&](int nprobe) {
            // refined searches through its pointer to ivf, so a new nprobe takes effect without
            // building anything again.
            ivf.nprobe = static_cast<size_t>(nprobe);
            return faiss_timed(refined);
          });
  }
#endif
#ifdef TQ_BENCH_HAVE_HNSWLIB
  {
    hnswlib::L2Space space(d.dim);
    hnswlib::HierarchicalNSW<float> hnsw(&space, d.n, 16, 200, kSeed);
    t0 = Clock::now();
    const size_t threads = bench::usable_cores();
    std::vector<std::thread> builders;
    // Each fetch_add hands out a row number once, so no row is added twice. Each thread stops at
    // its first number at or past d.n.
    std::atomic<size_t> next{0};
    for (size_t t = 0; t < threads; ++t)
      builders.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < d.n;) hnsw.addPoint(d.unit.data() + i * d.dim, i);
      });
    // The graph must be complete before it is timed or searched, and a thread still joinable when
    // destroyed would end the program.
    for (auto& b : builders) b.join();
    std::printf("hnswlib: M 16, ef_construction 200, built in %.1f s (%zu threads)\n", seconds_since(t0), threads);
    tuned("hnswlib", {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512}, "ef", target, truth, [&](int ef) {
      hnsw.setEf(static_cast<size_t>(ef));
      return timed(d, [&](const float* q) {
        auto found = hnsw.searchKnn(q, kK);
        std::vector<uint64_t> out;
        // The queue gives the farthest neighbour first, so out is in reverse order; recall_at_k
        // does not mind.
        while (!found.empty()) {
          out.push_back(found.top().second);
          found.pop();
        }
        return out;
      });
    });
  }
#endif
  std::printf("recall@10 %.3f ours; goal 0.95\n", target);
  return 0;
}
