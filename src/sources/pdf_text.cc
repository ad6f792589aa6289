#include "sources/pdf_text.h"

#include <cstdlib>
#include <thread>

#include "base/atomic_file.h"
#include "platform/child_process.h"
#include "platform/identity.h"
#include "platform/read_capped.h"
#include "sources/member_helpers.h"

namespace tq::sources {

namespace {

EngineError breakdown() { return document_error(std::string(kPdfBreakdownMessage)); }

}  // namespace

std::filesystem::path pdf_helper_path() {
  if (const char* value = std::getenv("TAVELQUORN_PDF_HELPER_BIN"); value && *value) return value;
  auto beside = platform::program_beside_this_one("tavelquorn_pdf_text");
  return beside.ok() ? std::move(beside).value() : std::filesystem::path("/usr/lib/tavelquorn/tavelquorn_pdf_text");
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
    base::write_all(fd.get(), pdf_bytes);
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

}  // namespace tq::sources
