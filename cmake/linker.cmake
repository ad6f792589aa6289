# The linker. Linking the test, benchmark and daemon programs with the
# system's default (GNU ld) takes about a tenth of a cold build; mold does the
# same work in a quarter of that time, lld in a third, gold in a half. The
# first of them the compiler can use is chosen, and a machine with none of
# them links with the default.
#
#   TQ_LINKER=auto (default)    mold, else lld, else gold, else the default
#   TQ_LINKER=mold|lld|gold     that one, or a configure error when unusable
#   TQ_LINKER=default           the compiler's own choice
include(CheckLinkerFlag)

set(TQ_LINKER auto CACHE STRING "Linker: auto, mold, lld, gold or default")
set_property(CACHE TQ_LINKER PROPERTY STRINGS auto mold lld gold default)

if(TQ_LINKER STREQUAL "auto")
  set(_tq_linkers mold lld gold)
elseif(TQ_LINKER MATCHES "^(mold|lld|gold)$")
  set(_tq_linkers ${TQ_LINKER})
elseif(TQ_LINKER STREQUAL "default")
  set(_tq_linkers)
else()
  message(FATAL_ERROR "TQ_LINKER must be auto, mold, lld, gold or default, not '${TQ_LINKER}'")
endif()

set(_tq_linker_chosen)
foreach(linker IN LISTS _tq_linkers)
  # Remembered in the cache per linker, so a reconfigure does not ask again.
  check_linker_flag(CXX "-fuse-ld=${linker}" TQ_LINKER_${linker}_WORKS)
  if(TQ_LINKER_${linker}_WORKS)
    set(_tq_linker_chosen ${linker})
    break()
  endif()
endforeach()

if(_tq_linker_chosen)
  add_link_options(-fuse-ld=${_tq_linker_chosen})
  if(_tq_linker_chosen STREQUAL "mold")
    # mold hands its result over from a forked child and lets the child
    # finish on its own; without the fork the link's whole time and memory
    # belong to the process the build waits for, so ninja's job count holds
    # and scripts/build-time counts the link's CPU time.
    add_link_options(LINKER:--no-fork)
  endif()
  message(STATUS "Linking with ${_tq_linker_chosen}")
elseif(NOT TQ_LINKER STREQUAL "default" AND NOT TQ_LINKER STREQUAL "auto")
  message(FATAL_ERROR "TQ_LINKER=${TQ_LINKER}: the compiler cannot link with it")
else()
  message(STATUS "Linking with the compiler's default linker")
endif()
