/*
 * Streams a launch's JSON as a sequence of pieces: the constructor renders each one once to sum
 * the exact size, and read() renders them again, in the same order, into the caller's buffers. The
 * files must therefore stay unchanged from construction to the last read. The position only moves
 * forward, and text() drains that same position.
 */
#include "live/launch_body.h"

#include <cstring>

#include "records/json/json_writer.h"

namespace tq::live {

using records::json::JsonWriter;

LaunchBody::LaunchBody(std::string_view name, std::string_view source, const std::vector<UploadFile>& files,
                       bool publish)
    : files_(files), publish_(publish) {
  JsonWriter head;
  head.begin_object().key("name").string(name).key("source").string(source).key("files").begin_array();
  head_ = head.take();
  // Measured piece by piece, holding one file's text at a time.
  for (size_t i = 0; i < files_.size() + 2; ++i) size_ += piece(i).size();
}

std::string LaunchBody::piece(size_t index) const {
  if (index == 0) return head_;
  if (index == files_.size() + 1) return std::string("],\"publish\":") + (publish_ ? "true" : "false") + "}";
  const UploadFile& f = files_[index - 1];
  JsonWriter file;
  file.begin_object().key("path").string(f.path).key("content").string(f.content).key("encoding").string(f.encoding);
  file.end_object();
  return (index > 1 ? "," : "") + file.take();
}

size_t LaunchBody::read(char* out, size_t max) {
  size_t written = 0;
  while (written < max) {
    // Both start empty, so the first call loads piece 0. A piece may span several calls, and one
    // call may span several pieces.
    if (offset_ == current_.size()) {
      if (next_piece_ == files_.size() + 2) break;
      current_ = piece(next_piece_++);
      offset_ = 0;
      continue;
    }
    const size_t n = std::min(max - written, current_.size() - offset_);
    std::memcpy(out + written, current_.data() + offset_, n);
    written += n;
    offset_ += n;
  }
  // Frees a finished piece before returning; the empty state makes the next call load the
  // following one.
  if (offset_ == current_.size()) {
    current_.clear();
    current_.shrink_to_fit();
    offset_ = 0;
  }
  return written;
}

std::string LaunchBody::text() {
  std::string out(size_, '\0');
  size_t at = 0;
  while (at < out.size()) {
    const size_t n = read(out.data() + at, out.size() - at);
    if (n == 0) break;
    at += n;
  }
  out.resize(at);
  return out;
}

}  // namespace tq::live
