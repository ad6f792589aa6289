// The body of a launch request, {"name", "source", "files", "publish"} with
// the keys in that order, produced one file at a time while it is sent, so
// that a launch holds its files once and not again as one JSON text. Reads
// the files it is given; touches nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http_transport.h"
#include "live/launch_files.h"

namespace tq::live {

class LaunchBody : public http::RequestBody {
 public:
  // The files must outlive the body.
  LaunchBody(std::string_view name, std::string_view source, const std::vector<UploadFile>& files, bool publish);

  uint64_t size() const override { return size_; }
  size_t read(char* out, size_t max) override;

  // The whole body as one text (tests and small launches).
  std::string text();

 private:
  // Piece 0 is the head, pieces 1..n the files, piece n+1 the tail.
  std::string piece(size_t index) const;

  std::string head_;
  const std::vector<UploadFile>& files_;
  bool publish_;
  uint64_t size_ = 0;
  size_t next_piece_ = 0;
  std::string current_;
  size_t offset_ = 0;
};

}  // namespace tq::live
