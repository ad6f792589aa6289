/*
 * Turns a location, a segment id and an offset, into a checked record, through cached handles, a
 * mapping, or a reader's own window on one segment. All three share the framing checks: the prefix
 * is tested against a known file length, then the CRC over the whole frame, and decoding comes
 * last. The known length may lag behind a segment that is still growing, so read_segment_bytes and
 * SegmentWindowReader answer a Truncated result by asking for the length again and trying once
 * more. The cache's lock guards its map, while record bytes are read after it is released, on
 * shared handles that outlast eviction.
 */
#include "store/segment_reader.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "store/coding.h"
#include "store/file_names.h"
#include "store/segment_file.h"

namespace tq::store {

namespace {

constexpr size_t kDefaultHandleCacheCapacity = 64;

}  // namespace

namespace {

// The framing checks shared by both ways of reading: the record's prefix
// must lie inside the file, start with the magic, and declare a length that
// fits before the file's end.
EngineResult<uint32_t> framed_length(const uint8_t* prefix, uint64_t file_length, uint64_t offset) {
  // The two failures differ in kind on purpose of the callers: a wrong magic is Corrupt and final,
  // while a length that does not fit is Truncated, which makes them refresh the file length and
  // try again.
  if (prefix[0] != kRecordMagic) return make_err(EngineError::corrupt("read_one: bad magic at the given offset"));
  const uint32_t total = get_u32(prefix + 1);
  // With a file of 1000 bytes, a record at 980 declaring 60 would end at 1040 and is refused.
  // Callers have already shown through prefix_fits that the five prefix bytes lie inside the file.
  if (total < 9 || offset + total > file_length)
    return make_err(EngineError::truncated("read_one: record body cut off before its declared total_length"));
  return total;
}

EngineResult<SegmentRecord> finish_record(SegmentRecord out, uint64_t segment_id, uint64_t offset) {
  // The CRC comes before decoding, so the decoder is not handed bytes that fail it.
  TQ_TRY(check_record_crc(out.bytes));
  TQ_ASSIGN_OR_RETURN(out.record, decode_record(out.bytes));
  out.segment_id = segment_id;
  out.offset = offset;
  return out;
}

// The first test keeps the sum from wrapping: an offset of UINT64_MAX - 4 plus 5 would come to 0
// and pass the second test. In a file of 100 bytes, offset 95 fits and 96 does not.
bool prefix_fits(uint64_t offset, uint64_t file_length) { return offset <= UINT64_MAX - 5 && offset + 5 <= file_length; }

}  // namespace

namespace {

// The framed bytes of the record at `offset`, read into `bytes`; the CRC is
// not checked yet.
EngineStatus read_framed_bytes(const ReadableFile& file, uint64_t file_length, uint64_t offset,
                               std::vector<uint8_t>& bytes) {
  if (!prefix_fits(offset, file_length))
    return make_err(EngineError::truncated("read_one: offset leaves no room for the record's framing prefix"));
  uint8_t prefix[5];
  if (auto st = read_exact_at(file, offset, prefix, sizeof prefix); !st.ok())
    return make_err(EngineError::from_io(st.error()));
  TQ_ASSIGN_OR_RETURN(uint32_t total, framed_length(prefix, file_length, offset));
  // The buffer is sized after framed_length has held the declared length against the file, so a
  // damaged length cannot ask for more memory than the file has bytes.
  bytes.resize(total);
  // Reads from the record's start again, prefix included, because the CRC check and the decoder
  // take the whole frame.
  if (auto st = read_exact_at(file, offset, bytes.data(), total); !st.ok())
    return make_err(EngineError::from_io(st.error()));
  return {};
}

}  // namespace

EngineResult<SegmentRecord> read_one(const ReadableFile& file, uint64_t file_length, uint64_t segment_id,
                                     uint64_t offset) {
  SegmentRecord out;
  TQ_TRY(read_framed_bytes(file, file_length, offset, out.bytes));
  return finish_record(std::move(out), segment_id, offset);
}

namespace {

// The framed bytes at `offset` where the mapping holds them; the CRC is not
// checked yet.
EngineResult<std::span<const uint8_t>> mapped_frame(const MappedBytes& mapped, uint64_t offset) {
  if (!prefix_fits(offset, mapped.size()))
    return make_err(EngineError::truncated("read_one: offset leaves no room for the record's framing prefix"));
  const uint8_t* at = mapped.data() + offset;
  // The mapping's size stands in for the file length, so a record appended after the mapping was
  // made comes back as Truncated rather than being read past its end.
  TQ_ASSIGN_OR_RETURN(uint32_t total, framed_length(at, mapped.size(), offset));
  return std::span<const uint8_t>(at, total);
}

}  // namespace

EngineResult<SegmentRecord> read_one_mapped(const MappedBytes& mapped, uint64_t segment_id, uint64_t offset) {
  TQ_ASSIGN_OR_RETURN(std::span<const uint8_t> framed, mapped_frame(mapped, offset));
  SegmentRecord out;
  // The copy lets the result outlive the mapping, unlike view_one_mapped.
  out.bytes.assign(framed.begin(), framed.end());
  return finish_record(std::move(out), segment_id, offset);
}

EngineStatus view_one_mapped(const MappedBytes& mapped, uint64_t offset, RecordView& into) {
  TQ_ASSIGN_OR_RETURN(std::span<const uint8_t> framed, mapped_frame(mapped, offset));
  TQ_TRY(check_record_crc(framed));
  return decode_record_view(framed, into);
}

size_t segment_handle_cache_capacity_from(const char* value) {
  // A value that is not text at all reads as unset, like every other setting.
  if (!value || !base::is_valid_utf8(value)) return kDefaultHandleCacheCapacity;
  // " 16 " gives 16 and "abc" falls back to the default. "0" is a valid number and is kept as 0,
  // which acquire takes as no caching.
  auto n = parse_u64_decimal(base::trim_unicode_space(value));
  if (!n) return kDefaultHandleCacheCapacity;
  return static_cast<size_t>(*n);
}

SegmentHandleCache& SegmentHandleCache::instance() {
  // A function-local static is built once even when several threads arrive together, so later
  // changes to the environment have no effect on the capacity.
  static SegmentHandleCache cache(segment_handle_cache_capacity_from(std::getenv("TAVELQUORN_SEGMENT_HANDLE_CACHE")));
  return cache;
}

namespace {

// Whether an absolute path has no empty, "." or ".." parts (a trailing "/"
// aside), so that its normal form is itself: the common case, which every
// read by location meets, answered without building the path's parts.
bool is_plain_absolute(std::string_view s) {
  if (s.empty() || s.front() != '/') return false;
  for (size_t at = 1; at < s.size();) {
    size_t end = s.find('/', at);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view part = s.substr(at, end - at);
    // An empty part is let through when it is the last one, as in "/data//", since normalise
    // strips trailing slashes itself. "/data//x" is refused and takes the slower route.
    if ((part.empty() && end != s.size() - 1) || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

// Gives one cache key to the different spellings of a folder: "/data/x/" and "/data/./x" both
// become "/data/x", and "/" stays as it is. It works on the text alone and does not resolve
// symbolic links. Each method that takes a folder must go through it, or its lookups would miss.
std::string SegmentHandleCache::normalise(const fs::path& dir) {
  if (is_plain_absolute(dir.native())) {
    std::string s = dir.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  std::error_code ec;
  // A relative path is resolved against the current directory at the time of the call; if that
  // fails, the path is normalised as given.
  fs::path abs = fs::absolute(dir, ec);
  if (ec) abs = dir;
  std::string s = abs.lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::optional<SegmentHandleCache::Acquired> SegmentHandleCache::acquire_cached(const CacheKey& key, ReadPath path) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  // An entry without the mapping asked for counts as a miss here, because adding one changes the
  // entry and needs the exclusive lock that acquire takes.
  if (it == entries_.end() || (path == ReadPath::kMapped && !it->second.mapped)) return std::nullopt;
  // Use times are atomics so that threads sharing the lock can update them. Relaxed order is
  // enough, as they do no more than rank entries for eviction.
  it->second.last_use.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return Acquired{it->second.file, it->second.length, it->second.mapped};
}

EngineResult<SegmentHandleCache::Acquired> SegmentHandleCache::acquire(const fs::path& dir, uint64_t segment_id,
                                                                       FileSystem& fsys, ReadPath path) {
  CacheKey key{normalise(dir), segment_id};
  if (std::optional<Acquired> cached = acquire_cached(key, path)) return std::move(*cached);
  Acquired out;
  // The lookup is repeated under the exclusive lock, since another thread may have added the entry
  // after the shared one was released. Holding the lock through the open means that threads
  // missing the same segment together open it once when caching is on.
  std::lock_guard lock(mu_);
  const uint64_t tick = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.last_use.store(tick, std::memory_order_relaxed);
    out.file = it->second.file;
    out.length = it->second.length;
    // Maps up to the cached length, so length and mapping describe the same bytes. If no mapping
    // can be made the pointer stays empty, the read falls back to read calls, and the next mapped
    // read tries again.
    if (path == ReadPath::kMapped && !it->second.mapped) it->second.mapped = out.file->map_read_only(out.length);
    out.mapped = it->second.mapped;
    return out;
  }
  auto opened = open_segment_file(dir, segment_id, fsys);
  if (!opened.ok()) return make_err(EngineError::from_io(opened.error()));
  auto len = (*opened)->length();
  if (!len.ok()) return make_err(EngineError::from_io(len.error()));
  out.file = std::move(*opened);
  out.length = *len;
  // Only a cached handle keeps its mapping for later reads.
  if (path == ReadPath::kMapped && capacity_ > 0) out.mapped = out.file->map_read_only(out.length);
  if (capacity_ > 0) {
    // Makes room by scanning for the smallest use time: with capacity 2 and entries last used at 5
    // and 9, the one at 5 goes. A reader still holding the dropped handle keeps its share of it.
    if (entries_.size() >= capacity_) {
      auto oldest = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e)
        if (e->second.last_use.load(std::memory_order_relaxed) < oldest->second.last_use.load(std::memory_order_relaxed))
          oldest = e;
      entries_.erase(oldest);
    }
    // Entry holds an atomic and so can be neither copied nor moved; try_emplace builds it in
    // place.
    entries_.try_emplace(std::move(key), out.file, out.length, tick, out.mapped);
  }
  return out;
}

EngineResult<SegmentRecord> SegmentHandleCache::read_through(const fs::path& dir, uint64_t segment_id,
                                                             uint64_t offset, FileSystem& fsys, ReadPath path) {
  // The lock is already released here; the shared pointers in `got` keep the file and mapping
  // alive through the read even if the entry is evicted meanwhile.
  TQ_ASSIGN_OR_RETURN(Acquired got, acquire(dir, segment_id, fsys, path));
  if (path == ReadPath::kMapped && got.mapped) return read_one_mapped(*got.mapped, segment_id, offset);
  return read_one(*got.file, got.length, segment_id, offset);
}

EngineResult<std::shared_ptr<const MappedBytes>> SegmentHandleCache::mapping(const fs::path& dir,
                                                                             uint64_t segment_id, FileSystem& fsys) {
  TQ_ASSIGN_OR_RETURN(Acquired got, acquire(dir, segment_id, fsys, ReadPath::kMapped));
  return std::move(got.mapped);
}

IoResult<uint64_t> SegmentHandleCache::refresh_length(const fs::path& dir, uint64_t segment_id, FileSystem& fsys) {
  {
    const CacheKey key{normalise(dir), segment_id};
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      TQ_ASSIGN_OR_RETURN(uint64_t len, it->second.file->length());
      // Mapping and length change together under the exclusive lock, because acquire hands both
      // out as a pair. Extending the present mapping is tried first, and a fresh one is made if
      // that gives nothing. Readers holding the old mapping keep it.
      if (len != it->second.length && it->second.mapped) {
        std::shared_ptr<const MappedBytes> grown = it->second.mapped->extended_to(len);
        it->second.mapped = grown ? std::move(grown) : it->second.file->map_read_only(len);
      }
      it->second.length = len;
      return len;
    }
  }
  // With no entry cached, the file is opened just to ask its length, and nothing is added to the
  // cache.
  TQ_ASSIGN_OR_RETURN(auto file, open_segment_file(dir, segment_id, fsys));
  return file->length();
}

void SegmentHandleCache::evict(const fs::path& dir, uint64_t segment_id) {
  const CacheKey key{normalise(dir), segment_id};
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void SegmentHandleCache::evict_dir(const fs::path& dir) {
  std::string base = normalise(dir);
  // The added slash keeps "/data/ab" from being taken for a folder below "/data/a". The root
  // already ends in one.
  std::string below = base.ends_with('/') ? base : base + '/';
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const std::string& d = it->first.first;
    if (d == base || d.starts_with(below))
      it = entries_.erase(it);
    else
      ++it;
  }
}

size_t SegmentHandleCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

bool SegmentHandleCache::contains(const fs::path& dir, uint64_t segment_id) const {
  const CacheKey key{normalise(dir), segment_id};
  std::shared_lock lock(mu_);
  return entries_.count(key) > 0;
}

EngineResult<SegmentRecord> read_segment_bytes(const fs::path& dir, uint64_t segment_id, uint64_t offset,
                                               FileSystem& fsys, ReadPath path) {
  auto& cache = SegmentHandleCache::instance();
  auto first = cache.read_through(dir, segment_id, offset, fsys, path);
  // Suppose the cached length is 1000 and the segment has grown to 1200: a record at 1000 is
  // Truncated at first, then found after the refresh. Other errors are returned at once, and a
  // second Truncated is final. With caching off, the second read simply opens the file again.
  if (first.ok() || !first.error().is(EngineError::Kind::Truncated)) return first;
  if (auto len = cache.refresh_length(dir, segment_id, fsys); !len.ok())
    return make_err(EngineError::from_io(len.error()));
  return cache.read_through(dir, segment_id, offset, fsys, path);
}

EngineResult<Record> read_record_at(const fs::path& dir, uint64_t segment_id, uint64_t offset,
                                    const DictionarySet& dictionaries, FileSystem& fsys, ReadPath path) {
  TQ_ASSIGN_OR_RETURN(SegmentRecord sr, read_segment_bytes(dir, segment_id, offset, fsys, path));
  TQ_ASSIGN_OR_RETURN(sr.record.body, decode_sections(std::move(sr.record.body), dictionaries));
  return std::move(sr.record);
}

SegmentWindowReader::SegmentWindowReader(const fs::path& dir, uint64_t segment_id, FileSystem& fsys,
                                         size_t window_bytes, ReadPath path)
    : dir_(dir), segment_id_(segment_id), fsys_(fsys), window_bytes_(std::max<size_t>(window_bytes, 5)), path_(path) {}

EngineStatus SegmentWindowReader::ensure_open() {
  // file_ is set after both the open and the length have succeeded, so a non-null file_ implies a
  // usable length_.
  if (file_) return {};
  // Like a cache miss: a failed open is tried again by the next read.
  auto opened = open_segment_file(dir_, segment_id_, fsys_);
  if (!opened.ok()) return make_err(EngineError::from_io(opened.error()));
  auto len = (*opened)->length();
  if (!len.ok()) return make_err(EngineError::from_io(len.error()));
  file_ = std::move(*opened);
  length_ = *len;
  map_window();
  return {};
}

void SegmentWindowReader::map_window() {
  // The window is cleared first because it may point into the mapping released next. If no mapping
  // results, it stays empty and the next read fills it through the buffer.
  window_ = {};
  mapped_.reset();
  if (path_ != ReadPath::kMapped) return;
  mapped_ = file_->map_read_only(length_);
  if (!mapped_) return;
  // A pass reads a segment front to back: pages come in many at a time.
  mapped_->read_in_order();
  window_start_ = 0;
  window_ = {mapped_->data(), mapped_->size()};
}

bool SegmentWindowReader::fill_window(uint64_t offset, uint64_t at_least) {
  // The mapping holds all the file held: a record beyond it is read alone.
  if (mapped_) return false;
  // Reads a full window, more for a larger record, and less near the file's end: with a 256 KiB
  // window, a 300 KiB record is read whole, and 10 KiB before the end just 10 KiB are read. The
  // subtraction cannot wrap, since framed_at has checked that the bytes needed lie within length_.
  const uint64_t n = std::min<uint64_t>(std::max<uint64_t>(window_bytes_, at_least), length_ - offset);
  window_buffer_.resize(static_cast<size_t>(n));
  if (!read_exact_at(*file_, offset, window_buffer_.data(), window_buffer_.size()).ok()) {
    // The buffer may have been partly overwritten, so the old window must not be used again.
    window_ = {};
    return false;
  }
  window_start_ = offset;
  window_ = window_buffer_;
  return true;
}

EngineResult<std::span<const uint8_t>> SegmentWindowReader::framed_at(uint64_t offset) {
  auto alone = [&]() -> EngineResult<std::span<const uint8_t>> {
    TQ_TRY(read_framed_bytes(*file_, length_, offset, alone_));
    return std::span<const uint8_t>(alone_);
  };
  // An offset without room for a prefix also goes to the single read, which produces the matching
  // Truncated error.
  if (!prefix_fits(offset, length_) || (!window_holds(offset, 5) && !fill_window(offset, 5))) return alone();
  TQ_ASSIGN_OR_RETURN(uint32_t total, framed_length(window_.data() + (offset - window_start_), length_, offset));
  // The prefix may lie in the window while the body runs past it. With a window over bytes 0 to
  // 262144, a 200-byte record at 262100 has its prefix inside but ends at 262300, so the window is
  // filled again starting at the record. That moves window_start_, which is why the position is
  // worked out anew below.
  if (!window_holds(offset, total) && !fill_window(offset, total)) return alone();
  return std::span<const uint8_t>(window_.data() + (offset - window_start_), total);
}

EngineResult<std::span<const uint8_t>> SegmentWindowReader::checked_at(uint64_t offset) {
  TQ_ASSIGN_OR_RETURN(std::span<const uint8_t> framed, framed_at(offset));
  TQ_TRY(check_record_crc(framed));
  return framed;
}

EngineResult<std::span<const uint8_t>> SegmentWindowReader::read_in_place(uint64_t offset) {
  TQ_TRY(ensure_open());
  auto first = checked_at(offset);
  if (first.ok() || !first.error().is(EngineError::Kind::Truncated)) return first;
  // As read_segment_bytes: once more against the file's length now.
  auto len = file_->length();
  if (!len.ok()) return make_err(EngineError::from_io(len.error()));
  // A changed length means the window or mapping was cut at the old end; dropping it lets the
  // second try reach the new bytes.
  if (*len != length_) {
    length_ = *len;
    map_window();
  }
  return checked_at(offset);
}

EngineResult<SegmentRecord> SegmentWindowReader::read(uint64_t offset) {
  TQ_ASSIGN_OR_RETURN(std::span<const uint8_t> framed, read_in_place(offset));
  SegmentRecord out;
  // The copy is needed because the span lasts until the next read. Its CRC was checked in
  // read_in_place, so decoding follows directly.
  out.bytes.assign(framed.begin(), framed.end());
  TQ_ASSIGN_OR_RETURN(out.record, decode_record(out.bytes));
  out.segment_id = segment_id_;
  out.offset = offset;
  return out;
}

SegmentWindowReaders::SegmentWindowReaders(const fs::path& dir, FileSystem& fsys, size_t max_open)
    : dir_(dir), fsys_(fsys), max_open_(std::max<size_t>(max_open, 1)) {}

EngineResult<SegmentRecord> SegmentWindowReaders::read(uint64_t segment_id, uint64_t offset) {
  return reader_of(segment_id).read(offset);
}

EngineResult<std::span<const uint8_t>> SegmentWindowReaders::read_in_place(uint64_t segment_id, uint64_t offset) {
  return reader_of(segment_id).read_in_place(offset);
}

SegmentWindowReader& SegmentWindowReaders::reader_of(uint64_t segment_id) {
  auto it = std::find_if(readers_.begin(), readers_.end(),
                         [&](const auto& r) { return r->segment_id() == segment_id; });
  if (it == readers_.end()) {
    // The front is the reader used longest ago, and dropping it ends the spans it handed out. At
    // least one reader is allowed, so the push below leaves no more than max_open_.
    if (readers_.size() == max_open_) readers_.erase(readers_.begin());
    readers_.push_back(std::make_unique<SegmentWindowReader>(dir_, segment_id, fsys_));
  } else if (it + 1 != readers_.end()) {
    // Moves the reader found to the back and keeps the order of the others: using B in A, B, C
    // gives A, C, B. The return below relies on the wanted reader being last.
    std::rotate(it, it + 1, readers_.end());
  }
  return *readers_.back();
}

uint64_t touch_mapped_pages(const MappedBytes& mapped, const std::atomic<bool>* stop) {
  // 4 KiB is the smallest page size there is: stepping by it reaches every
  // page whatever the real size.
  constexpr size_t kPageStep = 4096;
  constexpr size_t kStopCheckEvery = 256;
  // Volatile keeps the compiler from removing reads whose result is not used.
  const volatile uint8_t* bytes = mapped.data();
  uint8_t sink = 0;
  size_t at = 0;
  for (size_t n = 0; at < mapped.size(); at += kPageStep, ++n) {
    // The flag is looked at once per 256 steps, or 1 MiB, starting before the first touch, so a
    // stop that is already set gives 0.
    if (stop && n % kStopCheckEvery == 0 && stop->load(std::memory_order_relaxed)) break;
    sink ^= bytes[at];
  }
  (void)sink;
  // The last step may overshoot: 10000 bytes are touched at 0, 4096 and 8192, leaving `at` at
  // 12288, and the answer is 10000.
  return std::min<uint64_t>(at, mapped.size());
}

void evict_segment_handle(const fs::path& dir, uint64_t segment_id) {
  SegmentHandleCache::instance().evict(dir, segment_id);
}

IoResult<uint64_t> refresh_segment_length(const fs::path& dir, uint64_t segment_id, FileSystem& fsys) {
  return SegmentHandleCache::instance().refresh_length(dir, segment_id, fsys);
}

// Window readers open their own handles outside the cache, so this does not reach them.
void evict_store_handles(const fs::path& dir) { SegmentHandleCache::instance().evict_dir(dir); }

}  // namespace tq::store
