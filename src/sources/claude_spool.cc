// The spool of a Claude export: its top-level array cut into elements as a
// stream, each conversation rendered and its text written to an unnamed
// spool file, only an index kept in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/user_folders.h"
#include "sources/claude_export.h"
#include "sources/member_file.h"
#include "sources/source_kind.h"
#include "zip_archive/zip_archive.h"

namespace tq::sources {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kWriteBuffer = 262144;
// The head of an element that is searched for its uuid, and also all that is kept in memory of an
// element over the cap.
constexpr size_t kSniffWindow = 4096;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An unnamed file for the spool: O_TMPFILE in the private spool folder, or
// an exclusively created name deleted at once where O_TMPFILE is missing.
Result<platform::UniqueFd, std::string> create_spool_file() {
  const std::filesystem::path folder = spool_folder();
  // Any failure here, not just a missing O_TMPFILE, leads to the named file below, whose own errno
  // is the one reported.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return platform::UniqueFd(fd);
  // The process id, this counter and the clock make a name clash unlikely, and O_EXCL turns a
  // remaining clash into an error instead of opening someone else's file.
  static std::atomic<uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::filesystem::path name =
      folder / ("tavelquorn-claude-export-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + ".spool");
  fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_err("cannot create the spool: " + IoError::from_os(errno).text());
  // Ownership is taken before the unlink so that the error return also closes the descriptor.
  platform::UniqueFd owned(fd);
  if (::unlink(name.c_str()) != 0) return make_err("cannot create the spool: " + IoError::from_os(errno).text());
  return owned;
}

// Pulls bytes from the source one chunk at a time.
class Stream {
 public:
  explicit Stream(const ByteSource& source) : source_(source) {}
  // The next byte, none at the end; an error text is kept in error().
  std::optional<char> peek() {
    if (pos_ < buffer_.size()) return buffer_[pos_];
    // The end and an error both stick: the source is not called again after either, and callers
    // tell them apart through error().
    if (ended_ || !error_.empty()) return std::nullopt;
    buffer_.resize(kReadChunk);
    auto got = source_(buffer_.data(), buffer_.size());
    if (!got.ok()) {
      error_ = got.error();
      buffer_.clear();
      return std::nullopt;
    }
    buffer_.resize(*got);
    pos_ = 0;
    if (first_) {
      first_ = false;
      // A UTF-8 byte order mark at the head of the first chunk is stepped over, so that the
      // caller's check for the opening bracket sees the bracket.
      if (buffer_.size() >= 3 && buffer_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
    }
    if (*got == 0) {
      ended_ = true;
      return std::nullopt;
    }
    // Normally this returns the first byte just read. If the chunk held nothing but the byte order
    // mark, it reads the next one.
    return peek();
  }
  // Must follow a peek() that returned a byte; peek() itself does not advance, so repeating it
  // gives the same byte.
  void take() { ++pos_; }
  const std::string& error() const { return error_; }

 private:
  // Held by reference, so the source must outlive the stream.
  const ByteSource& source_;
  std::string buffer_;
  size_t pos_ = 0;
  bool first_ = true;
  bool ended_ = false;
  std::string error_;
};

// Collects texts in memory and writes them out in large pieces. Offsets count buffered bytes as
// well as written ones, so an offset handed out by append() can be read back only after a flush().
// The descriptor is borrowed.
class SpoolWriter {
 public:
  explicit SpoolWriter(int fd) : fd_(fd) {}
  // Appends the text; its offset in the spool.
  Result<uint64_t, std::string> append(std::string_view text) {
    const uint64_t offset = written_;
    buffer_.append(text);
    written_ += text.size();
    // The size is checked after the append, so one long text may take the buffer well past the
    // threshold before it is written.
    if (buffer_.size() >= kWriteBuffer) TQ_TRY(flush());
    return offset;
  }
  Status<std::string> flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      // A write may accept only part of the data; done advances by what was taken and the loop
      // offers the rest.
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return make_err("cannot write the spool: " + IoError::from_os(errno).text());
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return {};
  }

 private:
  int fd_;
  std::string buffer_;
  uint64_t written_ = 0;
};

}  // namespace

// Prefers a private folder under the user's data directory, then the runtime directory, then the
// temporary one. Both the application folder and the spool folder inside it must pass the privacy
// check, otherwise the next choice is used.
std::filesystem::path spool_folder() {
  if (auto data = platform::local_app_data_dir()) {
    const std::filesystem::path app = *data / "tavelquorn";
    const std::filesystem::path spool = app / "spool";
    std::error_code ec;
    std::filesystem::create_directories(*data, ec);
    if (platform::ensure_private_dir(app, platform::LooseModes::kTighten).ok() &&
        platform::ensure_private_dir(spool, platform::LooseModes::kTighten).ok()) {
      return spool;
    }
  }
  auto runtime = platform::user_runtime_dir();
  if (runtime.ok()) return *runtime;
  return platform::temp_dir();
}

Result<std::string, std::string> ConversationSpool::read(uint64_t offset, uint64_t length) {
  // The lock is shared with close(), so the descriptor cannot be closed, and its number reused, in
  // the middle of a read. After closing, reads return an error.
  std::lock_guard lock(mutex_);
  if (!file_.valid()) return make_err(std::string("the spool is closed"));
  auto bytes = read_exact_at(file_.get(), offset, length);
  if (!bytes.ok()) return make_err(bytes.error().text());
  return std::move(bytes).value();
}

void ConversationSpool::close() {
  std::lock_guard lock(mutex_);
  file_.reset();
}

// Searches the raw text instead of parsing it, because it is called for elements that are
// malformed, cut short or lacking a usable uuid. Only the first quoted uuid key in the window is
// tried, at whatever depth it stands: {"uuid": "ab-1"} gives ab-1.
std::optional<std::string> sniff_conversation_id(std::string_view element) {
  const std::string_view window = element.substr(0, kSniffWindow);
  const size_t key = window.find("\"uuid\"");
  if (key == std::string_view::npos) return std::nullopt;
  // Six is the length of the key including its two quotes.
  size_t i = key + 6;
  while (i < window.size() && is_ws(window[i])) ++i;
  if (i >= window.size() || window[i] != ':') return std::nullopt;
  ++i;
  while (i < window.size() && is_ws(window[i])) ++i;
  if (i >= window.size() || window[i] != '"') return std::nullopt;
  ++i;
  const size_t close = window.find('"', i);
  // When the window ends before the closing quote, the rest of the window is the candidate, then
  // limited to 128 characters.
  std::string_view candidate = window.substr(i, close == std::string_view::npos ? std::string_view::npos : close - i);
  if (candidate.size() > 128) candidate = candidate.substr(0, 128);
  if (candidate.empty()) return std::nullopt;
  // One character outside this set rejects the whole candidate. That includes a backslash, so a
  // value with JSON escapes is not returned undecoded.
  for (char c : candidate) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(candidate);
}

// Walks the array byte by byte, holding one element at a time. A conversation that cannot be read
// costs only its own entry as long as an id can be found for it; a read error, an unclosed array
// or an exceeded total fails the whole spool. Nothing after the closing bracket is looked at.
Result<std::shared_ptr<ConversationSpool>, std::string> spool_conversation_array(const ByteSource& source,
                                                                                 uint64_t rendered_cap) {
  TQ_ASSIGN_OR_RETURN(platform::UniqueFd file, create_spool_file());
  auto spool = std::make_shared<ConversationSpool>(std::move(file));
  SpoolWriter writer(spool->fd());
  Stream in(source);
  const std::string kUnclosed = "conversations.json ends before its array closes";
  // The stream reports its end and a failed read alike as no byte, so a recorded read error takes
  // precedence over the message about the format.
  auto stream_error = [&](const std::string& otherwise) { return in.error().empty() ? otherwise : in.error(); };
  auto skip_ws = [&] {
    while (auto c = in.peek()) {
      if (!is_ws(*c)) break;
      in.take();
    }
  };
  skip_ws();
  auto first = in.peek();
  if (!first) return make_err(stream_error("conversations.json is empty"));
  if (*first != '[') return make_err(std::string("conversations.json is not a JSON array"));
  in.take();
  uint64_t total = 0;
  uint64_t position = 0;
  std::string element;
  while (true) {
    // Repeated, leading and trailing commas are tolerated.
    while (auto c = in.peek()) {
      if (!is_ws(*c) && *c != ',') break;
      in.take();
    }
    auto c = in.peek();
    if (!c) return make_err(stream_error(kUnclosed));
    if (*c == ']') break;
    element.clear();
    uint64_t length = 0;
    // Past the cap the length keeps counting, so that the failure can state the full size, while
    // the stored bytes shrink once to the head needed for finding the id.
    auto keep = [&](char b) {
      ++length;
      if (length <= kSpoolElementCapBytes) {
        element.push_back(b);
      } else if (element.size() > kSniffWindow) {
        element.resize(kSniffWindow);
      }
    };
    const char opener = *c;
    keep(opener);
    in.take();
    bool complete = false;
    if (opener == '"') {
      // An escaped quote must not end the string: in "a\"b" the backslash sets the flag, the next
      // quote clears it, and only the last quote completes the element.
      bool escaped = false;
      while (auto b = in.peek()) {
        in.take();
        keep(*b);
        if (escaped) {
          escaped = false;
        } else if (*b == '\\') {
          escaped = true;
        } else if (*b == '"') {
          complete = true;
          break;
        }
      }
    } else if (opener == '[' || opener == '{') {
      // Brackets inside strings are not counted, so {"a":"}"} ends at its last brace, not the
      // quoted one. The two bracket kinds share one depth and are not matched against each other
      // here; the element's text goes to the parser afterwards.
      int depth = 1;
      bool in_string = false;
      bool escaped = false;
      while (auto b = in.peek()) {
        in.take();
        keep(*b);
        if (in_string) {
          if (escaped) {
            escaped = false;
          } else if (*b == '\\') {
            escaped = true;
          } else if (*b == '"') {
            in_string = false;
          }
        } else if (*b == '"') {
          in_string = true;
        } else if (*b == '[' || *b == '{') {
          ++depth;
        } else if (*b == ']' || *b == '}') {
          if (--depth == 0) {
            complete = true;
            break;
          }
        }
      }
    } else {
      // Bare values such as null or 12 have no closing mark of their own. The delimiter that ends
      // them is left in the stream, because the code after the element has to see it.
      while (auto b = in.peek()) {
        if (is_ws(*b) || *b == ',' || *b == ']') {
          complete = true;
          break;
        }
        in.take();
        keep(*b);
      }
    }
    if (!complete) return make_err(stream_error(kUnclosed));
    ++position;
    // One element: rendered and spooled, or its failure recorded.
    std::optional<std::string> failure;
    // An element over the cap has been cut to its head, so it must not reach the parser.
    if (length > kSpoolElementCapBytes) {
      failure = "conversation is " + std::to_string(length) + " bytes, over the " +
                std::to_string(kSpoolElementCapBytes) + "-byte member cap";
    } else {
      // A read that succeeds without yielding a conversation is passed over: no entry and no
      // failure.
      auto conv = records::kind_claude_export::read_conversation(element);
      if (!conv.ok()) {
        failure = "conversation is unreadable: " + conv.error().to_string();
      } else if (conv->has_value()) {
        auto rendered = render_claude_conversation(**conv);
        if (!rendered) {
          failure = "conversation has no uuid";
        } else if (rendered->text.empty()) {
          spool->empty_ids.push_back(rendered->id);
        } else {
          TQ_ASSIGN_OR_RETURN(uint64_t offset, writer.append(rendered->text));
          // Counts every text appended, including versions replaced later, since their bytes stay
          // in the spool file.
          total += rendered->text.size();
          if (total > rendered_cap) {
            return make_err("rendered conversations are over the " + std::to_string(rendered_cap) +
                            "-byte container cap");
          }
          SpoolEntry::Spooled spooled{rendered->created_ms, rendered->updated_ms, offset, rendered->text.size()};
          // The same id may occur more than once. A rendered copy replaces a failed one; between
          // two rendered copies the fresher wins, judged by update time, else creation time, else
          // 0. On a tie the later one in the array wins: an old copy updated at 100 gives way to a
          // new one that has only a creation time of 100.
          auto it = spool->index.find(rendered->id);
          if (it == spool->index.end()) {
            spool->index.emplace(rendered->id, SpoolEntry{spooled});
          } else if (std::holds_alternative<SpoolEntry::Failed>(it->second.value)) {
            it->second.value = spooled;
          } else {
            const auto& old = std::get<SpoolEntry::Spooled>(it->second.value);
            const uint64_t old_fresh = old.updated_ms.value_or(old.created_ms.value_or(0));
            const uint64_t new_fresh = spooled.updated_ms.value_or(spooled.created_ms.value_or(0));
            if (new_fresh >= old_fresh) it->second.value = spooled;
          }
        }
      }
    }
    if (failure) {
      const auto id = sniff_conversation_id(element);
      // Without an id the failure cannot be tied to a conversation, so the whole spool is given
      // up; the position in the message counts from 1.
      if (!id) return make_err("conversation " + std::to_string(position) + ": " + *failure);
      // A failure never displaces an existing entry, so an earlier rendered copy, or the first
      // recorded failure, remains.
      if (!spool->index.count(*id)) spool->index.emplace(*id, SpoolEntry{SpoolEntry::Failed{*failure}});
    }
    // clear() keeps the capacity, so one conversation above 8 MiB would hold its memory for the
    // rest of the export. A fresh string with 1 MiB reserved takes its place.
    if (element.capacity() > 8388608) {
      element = std::string();
      element.reserve(1048576);
    }
    skip_ws();
    auto after = in.peek();
    if (!after) return make_err(stream_error(kUnclosed));
    if (*after == ']') break;
    // The comma is only checked, not taken; the loop at the top consumes it together with any
    // repeats.
    if (*after != ',') return make_err(std::string("expected , or ] between conversations"));
  }
  // Needed before the spool is handed out, since index entries may point at text that is still in
  // the writer's buffer.
  TQ_TRY(writer.flush());
  return spool;
}

// Serves a plain file and an archive entry through the same array reader; an empty entry name
// means the plain file. The one cap limits the bytes streamed in and, separately, the total of
// rendered text.
Result<std::shared_ptr<ConversationSpool>, std::string> spool_export(const ConversationsInput& input,
                                                                     const std::filesystem::path& root) {
  auto opened = open_member_file(input.path, root);
  if (!opened.ok()) {
    return make_err(opened.error().io_error() ? opened.error().io_error()->text() : opened.error().message());
  }
  platform::UniqueFd fd = std::move(opened).value();
  // The streamed bytes are capped like the file itself: an archive entry
  // cannot inflate without bound.
  const uint64_t cap = container_max_bytes();
  uint64_t streamed = 0;
  const std::string over = input.entry.empty() ? "conversations.json" : input.entry;
  if (input.entry.empty()) {
    const int raw = fd.get();
    // Captures locals by reference, which holds because the array reader finishes before this
    // function returns; fd keeps the raw descriptor open for that time.
    ByteSource source = [&](char* buffer, size_t capacity) -> Result<size_t, std::string> {
      while (true) {
        const ssize_t n = ::read(raw, buffer, capacity);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_err(IoError::from_os(errno).text());
        streamed += static_cast<uint64_t>(n);
        // The count includes the chunk just read, so the chunk that crosses the cap is refused
        // instead of passed on.
        if (streamed > cap) return make_err(over + " is over the " + std::to_string(cap) + "-byte container cap");
        return static_cast<size_t>(n);
      }
    };
    return spool_conversation_array(source, cap);
  }
  // The archive takes over the descriptor. It is declared before the entry reader, so it is
  // destroyed after it.
  TQ_ASSIGN_OR_RETURN(zip_archive::ZipArchive owned, zip_archive::open_zip_fd(std::move(fd)));
  zip_t* archive = owned.get();
  const zip_int64_t index = zip_name_locate(archive, input.entry.c_str(), 0);
  if (index < 0) return make_err(zip_archive::zip_description(archive));
  TQ_ASSIGN_OR_RETURN(zip_archive::ZipEntryReader entry, zip_archive::ZipEntryReader::open(archive, static_cast<uint64_t>(index)));
  ByteSource source = [&](char* buffer, size_t capacity) -> Result<size_t, std::string> {
    TQ_ASSIGN_OR_RETURN(const size_t n, entry.read(buffer, capacity));
    streamed += n;
    if (streamed > cap) return make_err(over + " decompresses to over the " + std::to_string(cap) + "-byte container cap");
    return n;
  };
  return spool_conversation_array(source, cap);
}

}  // namespace tq::sources
