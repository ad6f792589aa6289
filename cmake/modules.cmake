# Helpers that every module folder uses to declare itself.
#
#   tq_module(<name> [DEPS <module or target>...])
#       a static library tq_<name> from the folder's *.cc files; modules are
#       named after their folder under src/ and include paths start at src/.
#   tq_program(<name> [DEPS ...])      an executable from the folder's *.cc files;
#                                       the target tq_programs builds them all
#                                       into the build's tavelquorn/ folder
#   tq_tool(<name> [DEPS ...])         the same for a developer's tool or a test
#                                       peer, into the build's tools/ folder, so
#                                       that the programs' folder holds only the
#                                       system's own programs
#   tq_test(<area> [DEPS ...])         one GoogleTest executable per test area,
#                                       registered with CTest
#   tq_test_support(<name> SOURCES <file>... [DEPS ...])
#                                       a static library tq_test_support_<name>
#                                       of test helpers' bodies, compiled once
#                                       for every test area that links it
#   tq_bench(<name> [DEPS ...])        a Google Benchmark program
#   tq_fuzz_target(<name> [DEPS ...])  a libFuzzer target over one reader (see fuzz/README.md)
#   tq_fuzz_replay()                   the one program that replays every target's seeds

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

# Precompiled headers. Parsing the standard library, nlohmann-json and
# GoogleTest costs seconds in every compiler run that reaches them, and with
# units compiled in batches most targets are one or two runs, too few to pay
# for a precompiled header of their own. So three are made once and each
# target reuses the one of its kind (`_tq_precompile`): libraries and fuzz
# entries (position-independent code), programs and benchmarks
# (position-independent executables), and tests (the programs' header and
# GoogleTest). The compiler takes a precompiled header only where its
# position-independence and every macro its headers test are the same, so
# every C++ unit is compiled with the threads, OpenMP and large-file macros
# that some dependencies ask for (see below); none of them changes what a
# program links. A target reuses a header only when one of its units reaches
# nlohmann-json or GoogleTest, found at configure time by following the
# units' #include lines through the project's own headers.
option(TQ_PCH "Precompile the standard library, nlohmann-json and GoogleTest once for all targets" ON)
if(TQ_FUZZ)
  set(TQ_PCH OFF)
endif()
set(_TQ_PCH_HEADERS "^(nlohmann/|gtest/|gmock/)")
set(_TQ_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <span> <string> <string_view> <system_error> <thread> <utility> <vector>
  <nlohmann/json.hpp>)
if(TQ_PCH)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread> $<$<COMPILE_LANGUAGE:CXX>:${OpenMP_CXX_FLAGS}>)
  add_compile_definitions($<$<COMPILE_LANGUAGE:CXX>:_LARGEFILE64_SOURCE>)
  set(_tq_pch_anchor ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cc)
  add_library(tq_pch_library OBJECT ${_tq_pch_anchor})
  add_library(tq_pch_program OBJECT ${_tq_pch_anchor})
  add_library(tq_pch_test OBJECT ${_tq_pch_anchor})
  # Object libraries default to -fPIC; executables' units get -fPIE.
  set_target_properties(tq_pch_program tq_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(tq_pch_program PRIVATE -fPIE)
  target_compile_options(tq_pch_test PRIVATE -fPIE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  foreach(kind library program test)
    target_link_libraries(tq_pch_${kind} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(tq_pch_${kind} PRIVATE ${_TQ_PCH_COMMON})
  endforeach()
  # GoogleMock stays out: no test names it, and every test unit paid for
  # loading it (a fifth of an otherwise empty unit's compile time).
  target_link_libraries(tq_pch_test PRIVATE GTest::gtest)
  target_precompile_headers(tq_pch_test PRIVATE <gtest/gtest.h>)
endif()
# Sets out to the heavy headers that file reaches, directly or through the
# project's quoted includes (resolved like the compiler: the file's own
# folder, then src/, tests/ and bench/). Remembered per file.
function(_tq_heavy_includes out file)
  get_property(known GLOBAL PROPERTY "TQ_HEAVY:${file}" SET)
  if(known)
    get_property(found GLOBAL PROPERTY "TQ_HEAVY:${file}")
    set(${out} "${found}" PARENT_SCOPE)
    return()
  endif()
  # Marked before the walk, so an include cycle ends here.
  set_property(GLOBAL PROPERTY "TQ_HEAVY:${file}" "")
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(dir "${file}" DIRECTORY)
  set(found)
  foreach(line IN LISTS lines)
    if(line MATCHES "<([^>]+)>")
      set(name "${CMAKE_MATCH_1}")
      if(name MATCHES "${_TQ_PCH_HEADERS}")
        list(APPEND found "${name}")
      endif()
    elseif(line MATCHES "\"([^\"]+)\"")
      set(name "${CMAKE_MATCH_1}")
      foreach(base "${dir}" "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/bench")
        if(EXISTS "${base}/${name}")
          get_filename_component(path "${base}/${name}" ABSOLUTE)
          _tq_heavy_includes(inner "${path}")
          list(APPEND found ${inner})
          break()
        endif()
      endforeach()
    endif()
  endforeach()
  if(found)
    list(REMOVE_DUPLICATES found)
  endif()
  set_property(GLOBAL PROPERTY "TQ_HEAVY:${file}" "${found}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Lets the target reuse the precompiled header of its kind (library,
# program or test) when one of its units reaches a precompiled heavy header.
function(_tq_precompile target kind)
  if(NOT TQ_PCH)
    return()
  endif()
  string(REPLACE "|" ";" units "${ARGN}")
  foreach(unit IN LISTS units)
    _tq_heavy_includes(found "${unit}")
    if(found)
      target_precompile_headers(${target} REUSE_FROM tq_pch_${kind})
      return()
    endif()
  endforeach()
endfunction()

# Unity builds. Most of a unit's compile time goes to the headers it shares
# with its neighbours (the standard library, Asio, nlohmann-json, GoogleTest),
# so each target compiles its units TQ_UNITY_BATCH at a time: one generated
# file per batch includes them, and the shared headers are parsed and their
# templates instantiated once per batch instead of once per unit. The batch
# files name their units by a path relative to themselves, so in a build
# folder inside the clone they read the same in every clone and ccache
# shares their results. TQ_UNITY_BATCH=1 compiles each unit on its own.
# Each batch also emits its own copy of every template it instantiates
# (nlohmann-json alone is two fifths of a unit's code), so few large batches
# cost less: the handlers as one run took 94 CPU-s against 139 in three, and
# the five libraries of two batches of 32 took a fifth less CPU as one, and
# the engine's 65 units 61 CPU-s as one against 75 in two.
set(TQ_UNITY_BATCH 96 CACHE STRING "Units compiled together in one compiler run (1: each on its own)")

# Sets out to the items split into batches of at most size, of nearly equal
# size so the last one is not a lone item; each batch is one element, its
# items joined by "|".
function(_tq_batches out size)
  set(items ${ARGN})
  list(LENGTH items count)
  if(size LESS 1)
    set(size 1)
  endif()
  math(EXPR batches "(${count} + ${size} - 1) / ${size}")
  set(found)
  foreach(batch RANGE 1 ${batches})
    math(EXPR first "(${batch} - 1) * ${count} / ${batches}")
    math(EXPR length "${batch} * ${count} / ${batches} - ${first}")
    list(SUBLIST items ${first} ${length} members)
    string(REPLACE ";" "|" members "${members}")
    list(APPEND found "${members}")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Writes a generated unit that includes others and adds it to the target.
function(_tq_add_unity_unit target file text)
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}")
  target_sources(${target} PRIVATE "${file}")
  # A unit read through an #include counts as a header to the compiler,
  # which then warns of every type in an anonymous namespace that a
  # template or coroutine frame of the unit holds.
  set_source_files_properties("${file}" PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
endfunction()

# Adds the units to the target, in batches, and precompiles its heavy headers.
function(_tq_add_units target kind)
  set(units ${ARGN})
  list(SORT units)
  list(LENGTH units count)
  if(TQ_UNITY_BATCH LESS_EQUAL 1 OR count LESS 2)
    target_sources(${target} PRIVATE ${units})
    _tq_precompile(${target} ${kind} ${units})
    return()
  endif()
  _tq_batches(batches ${TQ_UNITY_BATCH} ${units})
  set(runs)
  set(batch 0)
  foreach(run IN LISTS batches)
    math(EXPR batch "${batch} + 1")
    string(REPLACE "|" ";" members "${run}")
    set(text "// Generated by cmake/modules.cmake: one compiler run for these units.\n")
    foreach(unit IN LISTS members)
      file(RELATIVE_PATH path "${CMAKE_CURRENT_BINARY_DIR}/unity" "${unit}")
      string(APPEND text "#include \"${path}\"\n")
    endforeach()
    _tq_add_unity_unit(${target} "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${batch}.cc" "${text}")
    list(APPEND runs "${run}")
  endforeach()
  _tq_precompile(${target} ${kind} ${runs})
endfunction()

# A page a program carries inside it (an HTML file with its markup, style
# and script): compiled in as one function returning the page's text, with
# the hashes of its own inline script and style put into its content
# security policy, and copied to <build>/pages/ for the page tests.
# FUNCTION is the qualified name the module's header declares.
function(tq_embed_page target html function)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_filename_component(stem ${html} NAME_WE)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${html})
  set(cc ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cc)
  set(page ${CMAKE_BINARY_DIR}/pages/${stem}.html)
  add_custom_command(OUTPUT ${cc} ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/pages
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/embed-page ${source} ${cc} ${page} ${function}
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/scripts/embed-page VERBATIM)
  target_sources(${target} PRIVATE ${cc})
endfunction()

function(tq_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(tq_${name} STATIC)
  _tq_add_units(tq_${name} library ${sources})
  target_include_directories(tq_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  _tq_resolve_deps(deps ${ARG_DEPS})
  target_link_libraries(tq_${name} PUBLIC ${deps} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY TQ_MODULES tq_${name})
endfunction()

function(_tq_executable name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_executable(${name})
  _tq_add_units(${name} program ${sources})
  _tq_resolve_deps(deps ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${deps})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${folder})
endfunction()

function(tq_program name)
  _tq_executable(${name} tavelquorn ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TQ_PROGRAMS ${name})
endfunction()

# A daemon counts every program of its own folder as one of its own, so a
# test peer there would be admitted as one; and an installation copies that
# folder's programs.
function(tq_tool name)
  _tq_executable(${name} tools ${ARGN})
  # A copy that an older build left among the programs would still count as one.
  file(REMOVE ${CMAKE_BINARY_DIR}/tavelquorn/${name})
endfunction()

# What every unit of the tests' own code is compiled with, in a test program
# and in a test-support library alike.
function(_tq_test_unit_settings target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    TQ_BIN_DIR="${CMAKE_BINARY_DIR}/tavelquorn"
    TQ_TOOLS_DIR="${CMAKE_BINARY_DIR}/tools"
    TQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TQ_LLAMA_PREFIX="${TQ_LLAMA_PREFIX}")
  # The tests' own code at -Og: their time is spent in the libraries under
  # test, which keep the build type's optimisation, while -O1 costs their
  # template-heavy units 20-45% more compile time (and -O2 more still).
  # Hot loops belong in the libraries: a test helper that walked a file byte
  # by byte through a stream iterator ran 2.3 times slower at -Og.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endfunction()

# A helper header shared by several test areas keeps its declarations, and
# its bodies are compiled here once instead of in every area's unit that
# includes it (a header over the engine or Asio cost each of a dozen
# programs seconds). Call it before tq_test in the same folder: the sources
# named here are left out of that folder's test program. Each source is its
# own object, so a program pulls in only the helpers it calls and their
# libraries.
function(tq_test_support name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set(target tq_test_support_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  _tq_precompile(${target} test ${ARG_SOURCES})
  set_property(DIRECTORY APPEND PROPERTY TQ_TEST_SUPPORT_SOURCES ${ARG_SOURCES})
  _tq_resolve_deps(deps ${ARG_DEPS})
  target_link_libraries(${target} PUBLIC ${deps} GTest::gtest GTest::gmock)
  # Compiled like the tests' own units, as parts of executables (-fPIE
  # rather than a library's -fPIC), so the tests' precompiled header fits.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIE)
  _tq_test_unit_settings(${target})
endfunction()

# Debian's own interpreter for the tests' Python: python3-gi is installed
# for it, not for any other python3 that may come first on PATH, and a
# version manager's shim there cost each start some 0.3 CPU-s before the
# script ran.
find_program(TQ_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# TIMEOUT: the limit of each of the area's tests in seconds (300 unless
# given), for areas whose tests run whole programs over real models and take
# many times longer on a machine busy with other work. ENVIRONMENT: one
# further NAME=value setting of the area's tests. RESOURCE_LOCK: a name the
# area's tests hold while they run, so that CTest never runs two of them,
# or one and another area's test holding the same name, side by side.
function(tq_test area)
  cmake_parse_arguments(ARG "" "TIMEOUT;ENVIRONMENT;RESOURCE_LOCK" "DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  # The bodies of the folder's shared helpers are a library of their own.
  get_property(support DIRECTORY PROPERTY TQ_TEST_SUPPORT_SOURCES)
  if(support)
    list(REMOVE_ITEM sources ${support})
  endif()
  set(target tq_test_${area})
  add_executable(${target})
  _tq_add_units(${target} test ${sources})
  _tq_resolve_deps(deps ${ARG_DEPS})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main tq_test_leftover_guard
                        tq_test_process_settings)
  _tq_test_unit_settings(${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The discovery gives each property one value, so the area's own setting
  # goes in a property of its own.
  set(own_setting)
  if(ARG_ENVIRONMENT)
    string(FIND "${ARG_ENVIRONMENT}" "=" equals)
    string(SUBSTRING "${ARG_ENVIRONMENT}" 0 ${equals} name)
    math(EXPR equals "${equals} + 1")
    string(SUBSTRING "${ARG_ENVIRONMENT}" ${equals} -1 value)
    set(own_setting ENVIRONMENT_MODIFICATION ${name}=set:${value})
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND own_setting RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # llama.cpp's OpenMP threads spin while they wait for work. CTest runs
  # tests side by side, and on few cores a spinning test program holds the
  # cores its neighbour, or its own other threads, need: two grammar tests
  # together took 24 s on two cores where they take 5 s with waiting threads
  # that sleep.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${area} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT OMP_WAIT_POLICY=PASSIVE ${own_setting})
endfunction()

# One case of an area's program once more as the user nobody, a test of its
# own named <case>.unprivileged in the area's label: a case whose rules bind
# only a user without privileges (permissions on folders) skips itself
# under root, as CI runs (tests/common/run_unprivileged.sh; skipped, 77,
# where the tests do not run as root, since the case itself then runs).
function(tq_test_unprivileged area case)
  add_test(NAME ${case}.unprivileged
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/common/run_unprivileged.sh $<TARGET_FILE:tq_test_${area}> ${case})
  set_tests_properties(${case}.unprivileged PROPERTIES LABELS ${area} SKIP_RETURN_CODE 77 TIMEOUT 300)
endfunction()

function(tq_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_executable(${name})
  _tq_add_units(${name} program ${sources})
  _tq_resolve_deps(deps ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${deps} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A fuzz target is a folder fuzz/<name>/ holding one entry function
# (LLVMFuzzerTestOneInput, in *.cc) and its seed corpus (corpus/). A fuzzing
# build (clang, TQ_FUZZ=ON) makes the libFuzzer program tq_fuzz_<name>. An
# ordinary build compiles the same entry under a name of its own and
# tq_fuzz_replay() links every target's entry into one program,
# fuzz/tq_fuzz_replay, with a CTest test per target labelled `fuzz`, so every
# seed and its cut-short forms run on every test run.
function(tq_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  _tq_resolve_deps(deps ${ARG_DEPS})
  if(TQ_FUZZ)
    set(target tq_fuzz_${name})
    add_executable(${target} ${sources})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE ${deps})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    set_property(GLOBAL APPEND PROPERTY TQ_FUZZ_TARGETS ${name})
    set_property(GLOBAL APPEND PROPERTY TQ_FUZZ_DEPS ${deps})
    set_property(GLOBAL PROPERTY TQ_FUZZ_SOURCES_${name} ${sources})
    set_property(GLOBAL PROPERTY TQ_FUZZ_CORPUS_${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  endif()
endfunction()

# Sets out to the text that compiles one fuzz target's entry files inside a
# unit shared with other targets. Each file lies in a namespace of its own,
# so the helpers of different targets (all in anonymous namespaces, with
# file-wide using-directives) cannot meet; its #include lines come first,
# outside that namespace, so the headers' own declarations keep their names
# and the file's copies of those lines are skipped by the include guards.
# The entry points are renamed per target, as libFuzzer names them alike.
function(_tq_fuzz_entry_text out name unit_dir)
  get_property(sources GLOBAL PROPERTY TQ_FUZZ_SOURCES_${name})
  set(text "")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    list(JOIN includes "\n" includes)
    get_filename_component(stem "${source}" NAME_WE)
    string(MAKE_C_IDENTIFIER "${name}_${stem}" space)
    file(RELATIVE_PATH path "${unit_dir}" "${source}")
    string(APPEND text
      "\n// ${name}\n${includes}\n"
      "#define LLVMFuzzerTestOneInput tq_fuzz_one_${name}\n"
      "#define LLVMFuzzerInitialize tq_fuzz_init_${name}\n"
      "namespace tq_fuzz_entry_${space} {\n#include \"${path}\"\n}\n"
      "#undef LLVMFuzzerTestOneInput\n#undef LLVMFuzzerInitialize\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The replay program of an ordinary build: every fuzz target's entry, found
# by name through a generated table (fuzz/common/replay_main.cc). The
# entries are compiled together, TQ_UNITY_BATCH targets to a run: one at a
# time each entry parsed and instantiated the same project and library
# headers again, and the 25 entries took 138 CPU-s one by one against 49 as
# one run.
function(tq_fuzz_replay)
  if(TQ_FUZZ)
    return()
  endif()
  get_property(names GLOBAL PROPERTY TQ_FUZZ_TARGETS)
  get_property(deps GLOBAL PROPERTY TQ_FUZZ_DEPS)
  if(deps)
    list(REMOVE_DUPLICATES deps)
  endif()
  set(declarations "")
  set(rows "")
  set(entry_sources "")
  foreach(name ${names})
    string(APPEND declarations
      "extern \"C\" int tq_fuzz_one_${name}(const uint8_t*, size_t);\n"
      "extern \"C\" __attribute__((weak)) int tq_fuzz_init_${name}(int*, char***);\n")
    string(APPEND rows "    {\"${name}\", tq_fuzz_one_${name}, tq_fuzz_init_${name}},\n")
    get_property(sources GLOBAL PROPERTY TQ_FUZZ_SOURCES_${name})
    list(APPEND entry_sources ${sources})
  endforeach()
  # The units copy the entries' #include lines, so an edited entry
  # configures again before it is compiled.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${entry_sources})
  set(unit_dir ${CMAKE_BINARY_DIR}/fuzz/unity)
  _tq_batches(batches ${TQ_UNITY_BATCH} ${names})
  add_library(tq_fuzz_entries OBJECT)
  set(batch 0)
  foreach(run IN LISTS batches)
    math(EXPR batch "${batch} + 1")
    string(REPLACE "|" ";" members "${run}")
    set(text "// Generated by tq_fuzz_replay() in cmake/modules.cmake: these fuzz targets' entries.\n")
    foreach(name IN LISTS members)
      _tq_fuzz_entry_text(entry ${name} ${unit_dir})
      string(APPEND text "${entry}")
    endforeach()
    _tq_add_unity_unit(tq_fuzz_entries ${unit_dir}/fuzz_entries_${batch}.cc "${text}")
  endforeach()
  _tq_precompile(tq_fuzz_entries library ${entry_sources})
  target_link_libraries(tq_fuzz_entries PRIVATE ${deps})
  target_include_directories(tq_fuzz_entries PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set(table ${CMAKE_BINARY_DIR}/fuzz/replay_targets.cc)
  file(CONFIGURE OUTPUT ${table} CONTENT
"// Generated by tq_fuzz_replay() in cmake/modules.cmake: every fuzz target's entry.
#include \"fuzz/common/replay_targets.h\"

${declarations}
namespace tq::fuzz {

std::span<const ReplayTarget> replay_targets() {
  static const ReplayTarget targets[] = {
${rows}  };
  return targets;
}

}  // namespace tq::fuzz
")
  add_executable(tq_fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/common/replay_main.cc ${table} $<TARGET_OBJECTS:tq_fuzz_entries>)
  target_link_libraries(tq_fuzz_replay PRIVATE ${deps})
  target_include_directories(tq_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(tq_fuzz_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  foreach(name ${names})
    get_property(corpus GLOBAL PROPERTY TQ_FUZZ_CORPUS_${name})
    add_test(NAME fuzz_replay.${name} COMMAND tq_fuzz_replay ${name} ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endfunction()
