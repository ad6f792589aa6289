/*
 * Collects metadata and tensors for one GGUF file and writes them out in one go. Each added tensor
 * is first described in a ggml context that holds no data, then its bytes are encoded into a
 * buffer the builder keeps, and the gguf context is pointed at that buffer. Problems while adding
 * are remembered rather than returned: the first one blocks later additions and is reported by
 * write. The free functions at the end read and write arrays in the metadata.
 */
#include "gguf_builder.h"

#include <cstring>
#include <system_error>

namespace tq::make_tiny_models {

namespace {

// Room for the tensor descriptions of a small model; data lives outside.
constexpr int kMaxTensors = 512;

}  // namespace

// With no_alloc the ggml context stores tensor headers only, so its pool is sized for kMaxTensors
// headers and no weights. The null mem_buffer makes ggml allocate that pool itself.
GgufBuilder::GgufBuilder(uint64_t seed) : seed_(seed), meta_(gguf_init_empty()) {
  ggml_init_params params{};
  params.mem_size = kMaxTensors * ggml_tensor_overhead();
  params.mem_buffer = nullptr;
  params.no_alloc = true;
  tensor_info_ = ggml_init(params);
}

// Both contexts belong to this object alone, which is why the class forbids copying: a second
// owner would free them again.
GgufBuilder::~GgufBuilder() {
  gguf_free(meta_);
  ggml_free(tensor_info_);
}

Status<Error> GgufBuilder::copy_tokenizer_from(const std::filesystem::path& vocab_file) {
  gguf_init_params params{};
  // With no_alloc set and no ggml context asked for, only the metadata is read and any tensor data
  // stays on disk.
  params.no_alloc = true;
  params.ctx = nullptr;
  gguf_context* source = gguf_init_from_file(vocab_file.c_str(), params);
  if (source == nullptr) {
    return make_err(Error{"cannot read the vocabulary file " + vocab_file.string()});
  }
  gguf_set_kv(meta_, source);
  gguf_free(source);

  // Names are gathered first and removed afterwards, because removing a key inside the loop would
  // shift the indices of the rest. They are held as strings since a key's own text goes away with
  // it. The scan covers all of meta_, so keys a caller set earlier under another prefix are
  // removed too.
  std::vector<std::string> foreign_keys;
  for (int64_t i = 0; i < gguf_get_n_kv(meta_); ++i) {
    const std::string key = gguf_get_key(meta_, i);
    if (key.rfind("tokenizer.", 0) != 0) foreign_keys.push_back(key);
  }
  for (const std::string& key : foreign_keys) gguf_remove_key(meta_, key.c_str());
  if (gguf_find_key(meta_, "tokenizer.ggml.tokens") < 0) {
    return make_err(Error{"the vocabulary file " + vocab_file.string() + " has no tokenizer.ggml.tokens"});
  }
  return Status<Error>::success();
}

ggml_tensor* GgufBuilder::describe_tensor(const std::string& name, ggml_type type,
                                         std::initializer_list<int64_t> shape) {
  // After the first failure nothing more is added, so the message that write reports is the cause
  // and not a later consequence.
  if (!first_error_.empty()) return nullptr;
  // The ggml pool was sized for exactly this many headers; going past it would fail inside ggml
  // instead of giving an error message.
  if (tensor_count_ >= kMaxTensors) {
    first_error_ = "more than " + std::to_string(kMaxTensors) + " tensors";
    return nullptr;
  }
  // store_tensor knows two encodings and treats whatever is not f32 as half floats, so other types
  // have to stop here.
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    first_error_ = "tensor " + name + " must be stored as f32 or f16";
    return nullptr;
  }
  if (shape.size() < 1 || shape.size() > 2) {
    first_error_ = "tensor " + name + " must have one or two dimensions";
    return nullptr;
  }
  const int64_t* extents = shape.begin();
  ggml_tensor* tensor = shape.size() == 1
                            ? ggml_new_tensor_1d(tensor_info_, type, extents[0])
                            : ggml_new_tensor_2d(tensor_info_, type, extents[0], extents[1]);
  ggml_set_name(tensor, name.c_str());
  ++tensor_count_;
  return tensor;
}

void GgufBuilder::store_tensor(ggml_tensor* tensor, std::span<const float> values) {
  // gguf keeps only a pointer to the data, so the bytes have to live in the builder until write.
  // When the outer vector grows, the inner vectors are moved and their heap buffers stay where
  // they are, so pointers handed out earlier remain valid. A 2 by 3 tensor takes 24 bytes as f32
  // and 12 as f16.
  std::vector<std::byte>& bytes = tensor_bytes_.emplace_back(ggml_nbytes(tensor));
  if (tensor->type == GGML_TYPE_F32) {
    // Copies as many bytes as the tensor holds, so values must have exactly one float per element;
    // both callers see to that.
    std::memcpy(bytes.data(), values.data(), bytes.size());
  } else {
    ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()),
                          static_cast<int64_t>(values.size()));
  }
  gguf_add_tensor(meta_, tensor);
  // Data is attached by name, so the tensor has to be registered first. The name is read back from
  // the tensor because ggml cuts long names short.
  gguf_set_tensor_data(meta_, ggml_get_name(tensor), bytes.data());
}

void GgufBuilder::add_tensor(const std::string& name, ggml_type type, std::initializer_list<int64_t> shape,
                             const FillRule& rule) {
  ggml_tensor* tensor = describe_tensor(name, type, shape);
  if (tensor == nullptr) return;
  // The description comes first because it supplies the element count the values are sized by.
  std::vector<float> values(static_cast<size_t>(ggml_nelements(tensor)));
  fill_values(seed_, name, rule, values);
  store_tensor(tensor, values);
}

void GgufBuilder::add_tensor_values(const std::string& name, ggml_type type, std::initializer_list<int64_t> shape,
                                    std::span<const float> values) {
  ggml_tensor* tensor = describe_tensor(name, type, shape);
  if (tensor == nullptr) return;
  // A shorter span would be read past its end when stored. The tensor has already been described
  // and counted by now, but the recorded error keeps the file from being written.
  if (values.size() != static_cast<size_t>(ggml_nelements(tensor))) {
    first_error_ = "tensor " + name + " was given " + std::to_string(values.size()) + " values for " +
                   std::to_string(ggml_nelements(tensor)) + " elements";
    return;
  }
  store_tensor(tensor, values);
}

Status<Error> GgufBuilder::write(const std::filesystem::path& path) {
  if (!first_error_.empty()) return make_err(Error{path.string() + ": " + first_error_});
  std::error_code ec;
  // A bare file name has no parent, and there is then no directory to create. A directory that
  // already exists is not an error.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return make_err(Error{"cannot create " + path.parent_path().string() + ": " + ec.message()});
  }
  std::filesystem::path temporary = path;
  // The temporary file sits in the same directory, so the rename stays within one file system and
  // does not have to copy data.
  temporary += ".partial";
  if (!gguf_write_to_file(meta_, temporary.c_str(), /*only_meta=*/false)) {
    std::filesystem::remove(temporary, ec);
    return make_err(Error{"cannot write " + temporary.string()});
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return make_err(Error{"cannot move " + temporary.string() + " into place: " + ec.message()});
  }
  return Status<Error>::success();
}

std::vector<std::string> read_string_array(const gguf_context* meta, const char* key) {
  std::vector<std::string> values;
  const int64_t id = gguf_find_key(meta, key);
  // A missing key, a single value and an array of another type all give an empty list. The checks
  // run in this order because gguf's typed getters abort when asked about the wrong kind of value.
  if (id < 0 || gguf_get_kv_type(meta, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(meta, id) != GGUF_TYPE_STRING) {
    return values;
  }
  const size_t n = gguf_get_arr_n(meta, id);
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) values.emplace_back(gguf_get_arr_str(meta, id, i));
  return values;
}

std::vector<int32_t> read_i32_array(const gguf_context* meta, const char* key) {
  const int64_t id = gguf_find_key(meta, key);
  if (id < 0 || gguf_get_kv_type(meta, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(meta, id) != GGUF_TYPE_INT32) {
    return {};
  }
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(meta, id));
  // The array belongs to the gguf context, so it is copied out and the result stays valid after
  // the context is freed.
  return std::vector<int32_t>(data, data + gguf_get_arr_n(meta, id));
}

void write_string_array(gguf_context* meta, const char* key, const std::vector<std::string>& values) {
  std::vector<const char*> pointers;
  pointers.reserve(values.size());
  // Borrowed pointers: values has to outlive the call below, but nothing needs to be kept once it
  // returns.
  for (const std::string& value : values) pointers.push_back(value.c_str());
  gguf_set_arr_str(meta, key, pointers.data(), pointers.size());
}

}  // namespace tq::make_tiny_models
