// What may leave this computer for TavelQuorn Live: the files of a launch
// and the bytes of a stored file, once the outgoing check has judged each
// by the name it is sent under and its bytes (a launch's base64 files
// decoded). The client's uploads take nothing else, and only the client
// clears (LiveClient::clear_files, clear_bytes), with the check it was
// made with, so no road can send content unchecked; a client made without
// a check clears nothing. Holds the content it was given; touches nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/launch_files.h"

namespace tq::live {

// Why a file is never sent ("looks like a private key"), or none.
using OutgoingCheck = std::function<std::optional<std::string>(std::string_view name, std::string_view bytes)>;

// The first file the check refused: its name as sent and the check's words.
struct RefusedFile {
  std::string name;
  std::string reason;
  bool operator==(const RefusedFile&) const = default;
};

class ClearedFiles {
 public:
  const std::vector<UploadFile>& files() const { return files_; }

 private:
  friend class LiveClient;
  explicit ClearedFiles(std::vector<UploadFile> files) : files_(std::move(files)) {}
  std::vector<UploadFile> files_;
};

class ClearedBytes {
 public:
  std::string_view name() const { return name_; }
  std::string_view bytes() const { return bytes_; }

 private:
  friend class LiveClient;
  ClearedBytes(std::string name, std::string bytes) : name_(std::move(name)), bytes_(std::move(bytes)) {}
  std::string name_;
  std::string bytes_;
};

}  // namespace tq::live
