# Libraries the project links: Debian packages found here, and llama.cpp built
# by scripts/setup into a cache outside the clone (TQ_LLAMA_PREFIX).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(benchmark REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/json_header.cmake)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenMP REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
# The desktop keyring (freedesktop Secret Service) the key store keeps its
# entries in; linked only by src/secret_service.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED)
# Imported targets found here are visible to every module folder.
set_target_properties(Boost::headers ICU::uc ICU::i18n ICU::data PROPERTIES IMPORTED_GLOBAL TRUE)

if(NOT TQ_LLAMA_PREFIX)
  set(TQ_LLAMA_PREFIX "$ENV{TQ_LLAMA_PREFIX}")
endif()
if(NOT EXISTS "${TQ_LLAMA_PREFIX}/include/llama.h")
  message(FATAL_ERROR "llama.cpp was not found under '${TQ_LLAMA_PREFIX}': run scripts/setup first")
endif()
set(TQ_LLAMA_PREFIX "${TQ_LLAMA_PREFIX}" CACHE PATH "Where scripts/setup installed llama.cpp" FORCE)
add_library(tq_llama INTERFACE)
target_include_directories(tq_llama SYSTEM INTERFACE ${TQ_LLAMA_PREFIX}/include)
foreach(lib llama ggml ggml-cpu ggml-base)
  find_library(TQ_LIB_${lib} NAMES ${lib} PATHS ${TQ_LLAMA_PREFIX}/lib ${TQ_LLAMA_PREFIX}/lib64 NO_DEFAULT_PATH REQUIRED)
endforeach()
target_link_libraries(tq_llama INTERFACE
  ${TQ_LIB_llama} ${TQ_LIB_ggml} ${TQ_LIB_ggml-cpu} ${TQ_LIB_ggml-base}
  OpenMP::OpenMP_CXX Threads::Threads ${CMAKE_DL_LIBS})

# The tree-sitter runtime (Debian) and the Rust and Bash grammars compiled
# from the C sources that scripts/setup fetched into the cache
# (TQ_GRAMMARS_DIR, keyed by scripts/tree-sitter-grammars.txt).
pkg_check_modules(TREE_SITTER REQUIRED IMPORTED_TARGET tree-sitter)
if(NOT TQ_GRAMMARS_DIR)
  set(TQ_GRAMMARS_DIR "$ENV{TQ_GRAMMARS_DIR}")
endif()
if(NOT TQ_GRAMMARS_DIR)
  file(SHA256 "${CMAKE_SOURCE_DIR}/scripts/tree-sitter-grammars.txt" _tq_grammar_pins)
  string(SUBSTRING "${_tq_grammar_pins}" 0 16 _tq_grammar_key)
  set(_tq_cache "$ENV{TQ_CACHE}")
  if(NOT _tq_cache)
    set(_tq_cache /var/cache/tavelquorn)
  endif()
  set(TQ_GRAMMARS_DIR "${_tq_cache}/tree-sitter-grammars-${_tq_grammar_key}")
endif()
if(NOT EXISTS "${TQ_GRAMMARS_DIR}/.complete")
  message(FATAL_ERROR "tree-sitter grammars were not found under '${TQ_GRAMMARS_DIR}': run scripts/setup first")
endif()
set(TQ_GRAMMARS_DIR "${TQ_GRAMMARS_DIR}" CACHE PATH "Where scripts/setup put the tree-sitter grammars" FORCE)
add_library(tq_tree_sitter_grammars STATIC)
foreach(grammar rust bash)
  set(_src "${TQ_GRAMMARS_DIR}/tree-sitter-${grammar}/src")
  add_library(tq_tree_sitter_${grammar} OBJECT "${_src}/parser.c" "${_src}/scanner.c")
  target_include_directories(tq_tree_sitter_${grammar} PRIVATE "${_src}")
  # Generated code: its warnings are not ours to fix.
  target_compile_options(tq_tree_sitter_${grammar} PRIVATE -w)
  target_sources(tq_tree_sitter_grammars PRIVATE $<TARGET_OBJECTS:tq_tree_sitter_${grammar}>)
endforeach()
target_link_libraries(tq_tree_sitter_grammars PUBLIC PkgConfig::TREE_SITTER)
# The GloVe demo embedder (a real-meaning GGUF model) that scripts/setup
# writes beside llama.cpp; tests and benchmarks that need meaning use it.
if(NOT TQ_DEMO_EMBEDDER)
  set(TQ_DEMO_EMBEDDER "$ENV{TQ_DEMO_EMBEDDER}")
endif()
set(TQ_DEMO_EMBEDDER "${TQ_DEMO_EMBEDDER}" CACHE FILEPATH "The demo embedder GGUF written by scripts/setup" FORCE)
# The GloVe word vectors setup keeps for the vector search benchmark.
if(NOT TQ_GLOVE_VECTORS)
  set(TQ_GLOVE_VECTORS "$ENV{TQ_GLOVE_VECTORS}")
endif()
set(TQ_GLOVE_VECTORS "${TQ_GLOVE_VECTORS}" CACHE FILEPATH "The GloVe vectors kept by scripts/setup" FORCE)
