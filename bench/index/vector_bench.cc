// Vector search figures: exact search and quantised search with exact
// re-rank over seeded clustered fp16 vectors, against faiss on the same
// normalised vectors. Every search is one query at a time on one thread.
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "bench_common.h"
#include "common/fp16_records.h"
#include "vector/codebook.h"
#include "vector/fp16_section.h"
#include "vector/normalise.h"
#include "vector/sidecar.h"

#ifdef TQ_BENCH_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexPQ.h>
#include <omp.h>
#endif

namespace tq::bench {
namespace {

#ifdef TQ_BENCH_HAVE_FAISS
using FaissIdx = faiss::Index::idx_t;
#endif

using vector::KeyDistance;

using Records = Fp16Records;

// The key carries the row number, the same number faiss gives a vector by its order of adding, so
// results of both can be compared.
ObjectKey key_of(uint64_t n) { return numbered_key(n); }
uint64_t number_of(const ObjectKey& k) { return key_number(k); }

// Share of the true hits that were found, whatever their rank: truth 1, 2, 3, 4 against got 2, 4,
// 9 is 2 / 4 = 0.5. Needs one entry in got for each query in truth; with nothing wanted it returns
// 0.
double recall_at(const std::vector<std::vector<KeyDistance>>& truth, const std::vector<std::vector<uint64_t>>& got) {
  size_t found = 0, wanted = 0;
  for (size_t q = 0; q < truth.size(); ++q) {
    std::unordered_set<uint64_t> mine(got[q].begin(), got[q].end());
    for (const auto& t : truth[q]) {
      ++wanted;
      found += mine.count(number_of(t.key));
    }
  }
  return wanted == 0 ? 0.0 : static_cast<double>(found) / static_cast<double>(wanted);
}

std::vector<uint64_t> numbers(const std::vector<KeyDistance>& hits) {
  std::vector<uint64_t> out;
  for (const auto& h : hits) out.push_back(number_of(h.key));
  return out;
}

}  // namespace

// Exact search runs first because its hits are the truth that both quantised searches are measured
// against. The data, the queries and the row numbering are shared by all the indexes, so a change
// to one of them must reach every index.
void run_vector_bench(const Options& o) {
  const size_t n = o.vectors, dim = o.dim, k = o.k;
  std::printf("vector data: %zu clustered vectors of width %zu stored as fp16, %zu queries, k=%zu\n", n, dim,
              o.queries, k);

  // Seeded clustered data, as fp16 records, and the normalised f32 copies
  // every index is given.
  Records records(n, dim);
  // One row of dim floats after another, the layout faiss reads directly. The default size takes
  // 100000 x 768 x 4 bytes, about 307 MB.
  std::vector<float> unit(n * dim);
  {
    std::mt19937 rng(o.seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    // About 100 vectors per cluster: 100000 vectors give 1000 clusters. The minimum of 1 keeps the
    // range of pick valid below 100 vectors.
    const size_t clusters = std::max<size_t>(1, n / 100);
    std::vector<float> centres(clusters * dim);
    for (float& c : centres) c = g(rng);
    std::uniform_int_distribution<size_t> pick(0, clusters - 1);
    std::vector<float> raw(dim);
    for (size_t i = 0; i < n; ++i) {
      const float* c = centres.data() + pick(rng) * dim;
      for (size_t j = 0; j < dim; ++j) raw[j] = c[j] + 0.6f * g(rng);
      // The vector is coded to fp16 and decoded again, so the indexes get the rounded values that
      // the records hold and not the raw ones.
      std::vector<uint8_t> bytes = vector::fp16_section_from_f32(raw);
      std::copy(bytes.begin(), bytes.end(), records.section(i));
      vector::fp16_section_decode_into(bytes, unit.data() + i * dim);
      // At unit length, squared L2 distance is 2 - 2 x inner product, so both measures rank alike:
      // a product of 0.8 is a distance of 0.4.
      vector::normalise_in_place(std::span<float>(unit.data() + i * dim, dim));
    }
  }
  std::vector<std::vector<float>> queries(o.queries, std::vector<float>(dim));
  {
    // A generator of its own keeps the queries' random numbers independent of how many draws the
    // data took.
    std::mt19937 rng(o.seed + 1);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    for (auto& q : queries) {
      const float* base = unit.data() + pick(rng) * dim;
      // A query is a stored vector with a little noise. At width 768 the noise has a length of
      // about 0.02 x sqrt(768) = 0.55 against the vector's 1.
      for (size_t j = 0; j < dim; ++j) q[j] = base[j] + 0.02f * g(rng);
      vector::normalise_in_place(q);
    }
  }

  // ---- exact search ----
  vector::Sidecar exact = vector::Sidecar::with_capacity(nullptr, n);
  for (size_t i = 0; i < n; ++i) (void)exact.push(key_of(i), std::span<const float>(unit.data() + i * dim, dim));
  // Filled inside the timed loop and kept to the end, for the rank comparison and for both recall
  // figures.
  std::vector<std::vector<KeyDistance>> truth(queries.size());
  Stopwatch exact_time;
  for (size_t q = 0; q < queries.size(); ++q) truth[q] = exact.search_top(records, queries[q], k).value();
  const double exact_qps = static_cast<double>(queries.size()) / exact_time.seconds();
  const std::string exact_label = "exact search, " + std::to_string(n) + " x " + std::to_string(dim) + ", top " +
                                  std::to_string(k) + ", queries per second";

#ifdef TQ_BENCH_HAVE_FAISS
  // faiss runs on OpenMP threads; this setting also holds for the IndexPQ training, adding and
  // searching further down.
  omp_set_num_threads(1);
  // Both faiss blocks reuse these buffers; each search overwrites all k places.
  std::vector<float> distances(k);
  std::vector<FaissIdx> labels(k);
  {
    faiss::IndexFlatIP flat(static_cast<int>(dim));
    flat.add(static_cast<FaissIdx>(n), unit.data());
    size_t agree = 0;
    Stopwatch t;
    for (size_t q = 0; q < queries.size(); ++q) {
      flat.search(1, queries[q].data(), static_cast<FaissIdx>(k), distances.data(), labels.data());
      // Counts equal keys at equal ranks, stricter than recall: truth 5, 7, 9 against 5, 9, 7
      // agrees in one rank of three. The bound matters when k is larger than the number of
      // vectors.
      for (size_t i = 0; i < std::min(k, truth[q].size()); ++i)
        agree += static_cast<uint64_t>(labels[i]) == number_of(truth[q][i].key);
    }
    const double faiss_qps = static_cast<double>(queries.size()) / t.seconds();
    figure(exact_label, fmt("%.1f", exact_qps),
           "faiss IndexFlatIP " + fmt("%.1f", faiss_qps) + " (1 thread each; same top-" + std::to_string(k) +
               " keys in " + fmt("%.1f", 100.0 * static_cast<double>(agree) / static_cast<double>(queries.size() * k)) +
               "% of ranks)");
  }
#else
  {
    // Plain scalar scan over row-major vectors.
    Stopwatch t;
    for (const auto& q : queries) {
      std::vector<std::pair<float, size_t>> all(n);
      for (size_t i = 0; i < n; ++i) all[i] = {vector::squared_l2_unchecked(q.data(), unit.data() + i * dim, dim), i};
      // Only the first k places need sorting; the minimum keeps the middle iterator inside the
      // array when k is larger than n.
      std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)), all.end());
    }
    figure(exact_label, fmt("%.1f", exact_qps),
           "plain scalar scan " + fmt("%.1f", static_cast<double>(queries.size()) / t.seconds()) +
               " (faiss not available)");
  }
#endif

  // ---- quantised search with exact re-rank ----
  const uint16_t m = vector::num_subquantizers_for(static_cast<uint16_t>(dim));
  // Takes evenly spaced rows: 100000 vectors and a sample of 20000 give every 5th row. The
  // division rounds down, so the sample can be larger than asked: 50000 vectors give a stride of 2
  // and 25000 rows.
  const size_t stride = std::max<size_t>(1, n / std::max<size_t>(o.train, 1));
  std::vector<std::vector<float>> sample;
  for (size_t i = 0; i < n; i += stride) sample.emplace_back(unit.data() + i * dim, unit.data() + (i + 1) * dim);
  // Each subquantizer gets 256 centroids, so fewer vectors cannot fill them. With --train=200 the
  // default data gives 200 rows and stops here, after the exact figures are printed.
  if (sample.size() < 256) {
    std::printf("quantised search skipped: %zu training vectors, 256 needed\n", sample.size());
    return;
  }
  Stopwatch train_time;
  auto trained = vector::Codebook::train(sample, vector::EmbeddingModelId{}, static_cast<uint16_t>(dim), m, 256, 1);
  if (!trained.ok()) {
    std::printf("codebook training failed: %s\n", trained.error().to_string().c_str());
    return;
  }
  const double train_s = train_time.seconds();
  auto codebook = std::make_shared<const vector::Codebook>(std::move(trained).value());
  Stopwatch encode_time;
  vector::Sidecar approx = vector::Sidecar::with_capacity(codebook, n);
  // The same rows and keys as in the exact index, but with a codebook, so this time includes the
  // coding.
  for (size_t i = 0; i < n; ++i) (void)approx.push(key_of(i), std::span<const float>(unit.data() + i * dim, dim));
  const double encode_s = encode_time.seconds();

  std::vector<std::vector<uint64_t>> ours(queries.size());
  Stopwatch pq_time;
  for (size_t q = 0; q < queries.size(); ++q) ours[q] = numbers(approx.search_top(records, queries[q], k).value());
  const double pq_qps = static_cast<double>(queries.size()) / pq_time.seconds();
  const double pq_recall = recall_at(truth, ours);
  const std::string shape = std::to_string(m) + " subquantizers x 256 centroids, " + std::to_string(sample.size()) +
                            " training vectors";

#ifdef TQ_BENCH_HAVE_FAISS
  {
    // 8 bits per code make 256 centroids, and m is the same as ours, so both codebooks have the
    // same shape.
    faiss::IndexPQ pq(static_cast<int>(dim), m, 8);
    pq.pq.cp.niter = 8;  // the same number of k-means rounds as ours
    pq.pq.cp.min_points_per_centroid = 1;  // small runs: no warning per subquantizer
    std::vector<float> flat_sample;
    // faiss trains from one flat array; it is built before the stopwatch starts, so the copy is
    // not counted.
    for (const auto& v : sample) flat_sample.insert(flat_sample.end(), v.begin(), v.end());
    Stopwatch faiss_train;
    pq.train(static_cast<FaissIdx>(sample.size()), flat_sample.data());
    const double faiss_train_s = faiss_train.seconds();
    Stopwatch faiss_add;
    pq.add(static_cast<FaissIdx>(n), unit.data());
    const double faiss_add_s = faiss_add.seconds();
    std::vector<std::vector<uint64_t>> theirs(queries.size());
    Stopwatch t;
    for (size_t q = 0; q < queries.size(); ++q) {
      pq.search(1, queries[q].data(), static_cast<FaissIdx>(k), distances.data(), labels.data());
      for (size_t i = 0; i < k; ++i)
        if (labels[i] >= 0) theirs[q].push_back(static_cast<uint64_t>(labels[i]));
    }
    const double faiss_qps = static_cast<double>(queries.size()) / t.seconds();
    const double faiss_recall = recall_at(truth, theirs);
    figure("quantised search with exact re-rank of 4k, " + shape + ", queries per second", fmt("%.1f", pq_qps),
           "faiss IndexPQ " + fmt("%.1f", faiss_qps) + " (no re-rank; 1 thread each)");
    figure("quantised search recall@" + std::to_string(k) + " against exact search", fmt("%.3f", pq_recall),
           "faiss IndexPQ " + fmt("%.3f", faiss_recall));
    figure("codebook training (8 rounds) and coding of " + std::to_string(n) + " vectors, seconds",
           fmt("%.1f", train_s) + " + " + fmt("%.1f", encode_s),
           "faiss IndexPQ " + fmt("%.1f", faiss_train_s) + " + " + fmt("%.1f", faiss_add_s) + " (1 thread each)");
  }
#else
  figure("quantised search with exact re-rank of 4k, " + shape + ", queries per second", fmt("%.1f", pq_qps),
         "exact search " + fmt("%.1f", exact_qps) + " (faiss not available)");
  // Exact search stands in at 1.000 because its own hits are the truth.
  figure("quantised search recall@" + std::to_string(k) + " against exact search", fmt("%.3f", pq_recall),
         "exact search 1.000 (faiss not available)");
  figure("codebook training and coding, seconds", fmt("%.1f", train_s) + " + " + fmt("%.1f", encode_s),
         "no comparison (faiss not available)");
#endif
}

}  // namespace tq::bench
