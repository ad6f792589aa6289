/*
 * Turns a PDF into text with a numbered heading for each page that has some, and writes the answer
 * to standard output. The helper reads its whole input and passes it to the guarded extraction,
 * which turns an exception into an error. Poppler's messages arrive on the side, through one
 * shared string under a mutex. A file that can't be loaded or unlocked, or has no pages, fails as
 * a whole, while a bad page is only marked.
 */
#include "pdf_parser.h"

#include <sys/resource.h>
#include <unistd.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>

#include "base/atomic_file.h"
#include "base/text.h"
#include "models/text_pieces.h"
#include "sources/member_helpers.h"
#include "sources/pdf_text.h"

namespace tq::sources {

namespace {

constexpr std::string_view kPrefix = "couldn't read .pdf: ";

// Poppler reports what went wrong through one process-wide error function;
// the last message of the current load is the facility's text for it.
struct PopplerMessages {
  std::mutex mutex;
  std::string last;
};

// The first call installs the callback, later ones just return the same object. It is never freed,
// because poppler keeps the pointer as the callback's closure.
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
  // Cleared once used, so that the next failure doesn't repeat it.
  m.last.clear();
  return text;
}

EngineResult<std::string> extract_unguarded(std::string_view bytes) {
  // Called for its effect: the callback must be in place before the load whose message it is to
  // catch.
  poppler_messages();
  // Poppler takes the length as an int; a larger size would change in the cast below.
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
    // Caught page by page, so that one broken page doesn't cost the text of the others.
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
    // Blank pages get no heading but keep their number: with page 2 blank, page 3 follows page 1.
    // If every page is blank, the result is an empty text, not an error.
    if (trimmed.empty()) continue;
    out.append("# Page ").append(number).append("\n\n");
    out.append(models::escape_heading_marks(trimmed)).append("\n\n");
  }
  return out;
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

int run_pdf_text_helper(uint64_t address_space_bytes) {
  // Set before the input is read, so that reading counts against the limit as parsing does. Zero
  // sets no limit.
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
  // The exit code tells whether the answer was written, not whether the PDF was readable: an "E"
  // answer also ends with 0.
  return base::write_all(STDOUT_FILENO, out) ? 0 : 1;
}

}  // namespace tq::sources
