// Records of the key tools (secret_request, secret_list), which deal in key
// names and never hold a key's value, and of the private-storage tools of
// TavelQuorn Live (storage_list, storage_save, storage_fetch).
#pragma once

#include "catalogue/record_meta.h"
#include "catalogue/tool_status.h"

namespace tq::catalogue {

struct SecretRequestParams {
  std::string name;  // the key list decides what a key name may be
  std::optional<std::string> reason;
};

// The rule on capitals, digits and underscores reaches the schema only as description text. No
// pattern is put on the string, so the schema admits other names.
TQ_RECORD(SecretRequestParams, kParams, "")
TQ_FIELDS(TQ_FIELD(name).required()
              .desc("Capitals, digits and underscores, like OPENAI_API_KEY; also the environment variable a "
                    "command gets it as."),
          TQ_FIELD(reason).def_null().desc("One short sentence the person will see: what the key is for."))

struct SecretListParams {};

// With no fields and an empty description, object_schema leaves out "properties" and "required",
// so the arguments' schema is just the dialect and "type": "object".
TQ_RECORD(SecretListParams, kParams, "")
TQ_FIELDS()

struct SecretRequestResult {
  ToolStatus status = ToolStatus::kOk;
  std::string name;
  bool saved = false;
  std::string summary;
};

TQ_RECORD(SecretRequestResult, kResult, "")
TQ_FIELDS(TQ_FIELD(status),
          TQ_FIELD(name).desc("The key's name."),
          TQ_FIELD(saved).desc("True when the key is already saved on this computer."),
          TQ_FIELD(summary).desc("What to tell the person."))

struct SecretListResult {
  ToolStatus status = ToolStatus::kOk;
  // Neither list is marked omit_empty, so the schema requires both and an empty one still has to
  // be written as []. Since needed holds names not saved yet, a name belongs in one of the two at
  // most.
  std::vector<std::string> saved;
  std::vector<std::string> needed;
  std::string summary;
};

TQ_RECORD(SecretListResult, kResult, "")
TQ_FIELDS(TQ_FIELD(status),
          TQ_FIELD(saved).desc("Names of the keys saved on this computer."),
          TQ_FIELD(needed).desc("Names of keys that were asked for and are not saved yet."),
          TQ_FIELD(summary).desc("One sentence to tell the person."))

struct StorageListParams {
  std::optional<std::string> folder;  // empty: the top of the storage
};

// storage_list and storage_save have no result record here, as TQ_TOOL_LIST pairs them with
// LiveCallResult.
TQ_RECORD(StorageListParams, kParams, "")
TQ_FIELDS(TQ_FIELD(folder).def_null().desc("Folder to list, for example \"photos/\". Empty for the top of the bucket."))

struct StorageSaveParams {
  std::string path;
  // An alternative to file. The schema requires path alone, so it admits a call with both or
  // neither, and that choice is left to the code that serves the tool.
  std::optional<std::string> content;
  // A string and not a word enumeration, so the two accepted words stand only in the description.
  // None means utf8.
  std::optional<std::string> encoding;
  std::optional<std::string> file;
};

TQ_RECORD(StorageSaveParams, kParams, "")
TQ_FIELDS(TQ_FIELD(path).required()
              .desc("Where to save it in storage, for example \"menus/winter.pdf\". An existing file at that "
                    "path is replaced."),
          TQ_FIELD(content).def_null()
              .desc("The file's content, when sending it directly. Use `encoding` \"base64\" for anything that "
                    "isn't text."),
          TQ_FIELD(encoding).def_null().desc("\"utf8\" (default) or \"base64\"."),
          TQ_FIELD(file).def_null()
              .desc("Absolute path of a file on this computer to upload instead of `content` (apps on this "
                    "computer only)."))

struct StorageFetchParams {
  std::string path;
  std::optional<std::string> save_to;
  bool overwrite = false;
};

TQ_RECORD(StorageFetchParams, kParams, "")
TQ_FIELDS(TQ_FIELD(path).required().desc("The file's path in storage, for example \"menus/winter.pdf\"."),
          TQ_FIELD(save_to).def_null()
              .desc("Absolute path on this computer to save the file to (apps on this computer only). Without "
                    "it, small text files come back as text and anything else as a 10-minute download link."),
          TQ_FIELD(overwrite).def(false)
              .desc("Replace a file already at `save_to`. Off by default: an existing file is never overwritten."))

struct StorageFetchResult {
  ToolStatus status = ToolStatus::kOk;
  std::string path;
  // With text, link and saved_to a file can come back in three ways: without save_to a small text
  // file fills text and anything else link, and with it saved_to names the place. Being optional,
  // none of them is in the required list.
  std::optional<std::string> text;
  std::optional<std::string> link;
  std::optional<std::string> saved_to;
  // None is kept apart from 0, which is the size of an empty file.
  std::optional<uint64_t> bytes;
  std::string summary;
};

TQ_RECORD(StorageFetchResult, kResult, "")
TQ_FIELDS(TQ_FIELD(status),
          TQ_FIELD(path),
          TQ_FIELD(text).desc("The file's text, for small text files."),
          TQ_FIELD(link).desc("A download link that works for 10 minutes, for anything not returned as text."),
          TQ_FIELD(saved_to).desc("Where the file was saved on this computer, when `save_to` was given."),
          TQ_FIELD(bytes),
          TQ_FIELD(summary))

}  // namespace tq::catalogue
