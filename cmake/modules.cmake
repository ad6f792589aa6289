# Helpers that every module folder uses to declare itself.
#
#   tq_module(<name> [DEPS <module or target>...])
#       a static library tq_<name> from the folder's *.cc files; modules are
#       named after their folder under src/ and include paths start at src/.
#   tq_program(<name> [DEPS ...])      an executable from the folder's *.cc files
#   tq_test(<area> [DEPS ...])         one GoogleTest executable per test area,
#                                       registered with CTest
#   tq_bench(<name> [DEPS ...])        a Google Benchmark program
#   tq_fuzz_target(<name> AREA <label> [DEPS ...])
#                                       a libFuzzer target over one reader (see fuzz/README.md)

function(tq_add_subdirectories parent)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${parent}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# A dependency named like a folder under src/ is that module's library,
# whether or not its folder has been configured yet (folders are added in
# name order); anything else is passed on as a target or library.
function(_tq_resolve_deps out)
  set(resolved)
  foreach(dep ${ARGN})
    if(NOT dep MATCHES "::" AND EXISTS ${CMAKE_SOURCE_DIR}/src/${dep}/CMakeLists.txt)
      list(APPEND resolved tq_${dep})
    else()
      list(APPEND resolved ${dep})
    endif()
  endforeach()
  set(${out} ${resolved} PARENT_SCOPE)
endfunction()

function(tq_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(tq_${name} STATIC ${sources})
  target_include_directories(tq_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  _tq_resolve_deps(deps ${ARG_DEPS})
  target_link_libraries(tq_${name} PUBLIC ${deps} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY TQ_MODULES tq_${name})
endfunction()

function(tq_program name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_executable(${name} ${sources})
  _tq_resolve_deps(deps ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${deps})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(tq_test area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(target tq_test_${area})
  add_executable(${target} ${sources})
  _tq_resolve_deps(deps ${ARG_DEPS})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    TQ_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    TQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TQ_LLAMA_PREFIX="${TQ_LLAMA_PREFIX}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${area} TIMEOUT 300)
endfunction()

function(tq_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_executable(${name} ${sources})
  _tq_resolve_deps(deps ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${deps} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A fuzz target is a folder fuzz/<name>/ holding one entry function
# (LLVMFuzzerTestOneInput, in *.cc) and its seed corpus (corpus/). A fuzzing
# build (clang, TQ_FUZZ=ON) makes the libFuzzer program tq_fuzz_<name>; an
# ordinary build links the same entry with fuzz/common/replay_main.cc into
# tq_fuzz_replay_<name> and registers it with CTest, labelled `fuzz` and
# <label> (the test area of the reader), so every seed and its cut-short
# forms run on every test run.
function(tq_fuzz_target name)
  cmake_parse_arguments(ARG "" "AREA" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  _tq_resolve_deps(deps ${ARG_DEPS})
  if(TQ_FUZZ)
    set(target tq_fuzz_${name})
    add_executable(${target} ${sources})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    set(target tq_fuzz_replay_${name})
    add_executable(${target} ${sources} ${CMAKE_SOURCE_DIR}/fuzz/common/replay_main.cc)
    add_test(NAME fuzz_replay.${name} COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz;${ARG_AREA}" TIMEOUT 300)
  endif()
  target_link_libraries(${target} PRIVATE ${deps})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
