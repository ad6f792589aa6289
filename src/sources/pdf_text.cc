#include "sources/pdf_text.h"

#include <sys/resource.h>
#include <unistd.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "models/text_pieces.h"
#include "platform/child_process.h"
#include "platform/read_capped.h"
#include "sources/member_helpers.h"

namespace tq::sources {

namespace {

constexpr std::string_view kPrefix = "couldn't read .pdf: ";

// Poppler reports what went wrong through one process-wide error function;
// the last message of the current load is the facility's text for it.
struct PopplerMessages {
  std::mutex mutex;
  std::string last;
};

PopplerMessages& poppler_messages() {
  static PopplerMessages* messages = [] {
    auto* m = new PopplerMessages();
    poppler::set_debug_error_function(
        [](const std::string& message, void* closure) {
          auto* self = static_cast<PopplerMessages*>(closure);
          std::lock_guard lock(self->mutex);
          self->last = message;
        },
        m);
    return m;
  }();
  return *messages;
}

std::string take_last_message(std::string_view fallback) {
  PopplerMessages& m = poppler_messages();
  std::lock_guard lock(m.mutex);
  std::string text = m.last.empty() ? std::string(fallback) : m.last;
  m.last.clear();
  return text;
}

EngineResult<std::string> extract_unguarded(std::string_view bytes) {
  poppler_messages();
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    return make_err(document_error(std::string(kPrefix) + "the file is too large for the PDF reader"));
  }
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()), "", ""));
  if (!doc) {
    return make_err(document_error(std::string(kPrefix) + take_last_message("not a PDF document, or a damaged one")));
  }
  // unlock() answers whether the document is still locked.
  if (doc->is_locked() && doc->unlock("", "")) {
    return make_err(document_error(std::string(kPrefix) + "encrypted, and the empty password didn't open it (" +
                                   take_last_message("a password is required") + ")"));
  }
  const int pages = doc->pages();
  if (pages <= 0) return make_err(document_error(std::string(kPrefix) + "document has no pages"));
  std::string out;
  for (int index = 0; index < pages; ++index) {
    const std::string number = std::to_string(index + 1);
    std::string text;
    bool readable = true;
    try {
      std::unique_ptr<poppler::page> page(doc->create_page(index));
      if (!page) {
        readable = false;
      } else {
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        text.assign(utf8.begin(), utf8.end());
      }
    } catch (...) {
      readable = false;
    }
    if (!readable) {
      out.append("# Page ").append(number).append("\n\n[unreadable]\n\n");
      continue;
    }
    const std::string_view trimmed = base::trim_unicode_space(text);
    if (trimmed.empty()) continue;
    out.append("# Page ").append(number).append("\n\n");
    out.append(models::escape_heading_marks(trimmed)).append("\n\n");
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

EngineError breakdown() { return document_error(std::string(kPdfBreakdownMessage)); }

}  // namespace

EngineResult<std::string> extract_pdf_text_in_process(std::string_view pdf_bytes) {
  try {
    return extract_unguarded(pdf_bytes);
  } catch (...) {
    return make_err(breakdown());
  }
}

std::filesystem::path pdf_helper_path() {
  if (const char* value = std::getenv("TAVELQUORN_PDF_HELPER_BIN"); value && *value) return value;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) return self.parent_path() / "tavelquorn_pdf_text";
  return "/usr/lib/tavelquorn/tavelquorn_pdf_text";
}

EngineResult<std::string> extract_pdf_text_with_helper(std::string_view pdf_bytes, const std::filesystem::path& helper,
                                                       const PdfHelperLimits& limits) {
  platform::ignore_sigpipe();
  platform::SpawnOptions options;
  options.program = helper;
  options.args = {"--address-space", std::to_string(limits.address_space_bytes)};
  options.stdin_redirect = platform::StdioRedirect::pipe();
  options.stdout_redirect = platform::StdioRedirect::pipe();
  options.stderr_redirect = platform::StdioRedirect::null();
  auto child = platform::spawn_process(options);
  if (!child.ok()) {
    return make_err(EngineError::io(IoError::from_os(child.error().code, "starting the PDF text helper " + helper.string())));
  }
  // Feed the bytes from a thread of our own while the output is drained
  // here, so neither side can block on a full pipe.
  platform::UniqueFd input = std::move(child->stdin_pipe());
  std::thread feeder([fd = std::move(input), pdf_bytes]() mutable {
    write_all(fd.get(), pdf_bytes);
    fd.reset();
  });
  platform::UniqueFd output = std::move(child->stdout_pipe());
  std::optional<Result<platform::CappedRead, platform::PlatformError>> read;
  std::thread reader([&] { read = platform::read_capped(output, limits.output_cap_bytes); });
  auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(limits.wall_time));
  const bool timed_out = status.ok() && !status->has_value();
  const bool succeeded = status.ok() && status->has_value() && (*status)->success();
  if (timed_out) {
    (void)child->kill();
    (void)child->wait();
  }
  feeder.join();
  reader.join();
  if (!succeeded) return make_err(breakdown());
  if (!read || !read->ok() || (*read)->truncated || (*read)->data.empty()) return make_err(breakdown());
  std::string data = std::move((*read)->data);
  const char tag = data.front();
  data.erase(0, 1);
  if (tag == 'T') return data;
  if (tag == 'E') return make_err(document_error(std::move(data)));
  return make_err(breakdown());
}

// AddressSanitizer keeps terabytes of shadow address space and maps more as
// the parser allocates, so under an address-space limit the helper would die
// on its first large allocation. A sanitizer build goes without the limit
// (the parent still kills it at its wall-time limit); every other build keeps it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBuiltWithAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kBuiltWithAddressSanitizer = true;
#else
constexpr bool kBuiltWithAddressSanitizer = false;
#endif
#else
constexpr bool kBuiltWithAddressSanitizer = false;
#endif

EngineResult<std::string> extract_pdf_text(std::string_view pdf_bytes) {
  return extract_pdf_text_with_helper(pdf_bytes, pdf_helper_path(), PdfHelperLimits{});
}

bool pdf_helper_limits_address_space() { return !kBuiltWithAddressSanitizer; }

int run_pdf_text_helper(uint64_t address_space_bytes) {
  if (address_space_bytes > 0 && pdf_helper_limits_address_space()) {
    rlimit limit{address_space_bytes, address_space_bytes};
    ::setrlimit(RLIMIT_AS, &limit);
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto result = extract_pdf_text_in_process(input);
  std::string out;
  if (result.ok()) {
    out = "T" + std::move(result).value();
  } else {
    out = "E" + result.error().message();
  }
  return write_all(STDOUT_FILENO, out) ? 0 : 1;
}

}  // namespace tq::sources
