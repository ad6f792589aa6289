// What the model runtime tests share: the tiny models' paths, the worker
// program's path, small threads and contexts for llama.cpp, temporary
// folders, scripted stand-ins for a misbehaving worker, and raw frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tq::test {

std::string tiny_model(const char* file);
std::filesystem::path worker_program();

// "hello " n times: one token each after the prefix's and the specials.
std::string hellos(size_t n);

// Short texts of three words each, no two neighbours sharing a word, so
// that a vector handed to the text beside its own shows.
std::vector<std::string> distinct_texts(size_t count);

// A fresh folder under the system's temporary folder, removed at exit.
std::filesystem::path make_temp_dir(std::string_view tag);

// One frame's bytes: length, kind, body.
std::string frame_bytes(uint8_t kind, std::string_view body);

// An executable bash script with `body` after the shebang line; the frames
// the script writes are given as printf-ready escapes by `printf_bytes`.
std::filesystem::path write_script(const std::filesystem::path& dir, std::string_view name, std::string_view body);
std::string printf_bytes(std::string_view bytes);

// The hello of this build's embedder-less workers ("2.1.2", protocol 1).
std::string good_hello_json();

}  // namespace tq::test
