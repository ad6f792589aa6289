# faiss (Debian libfaiss-dev: a static library on BLAS, LAPACK and OpenMP)
# for the benchmarks that compare with it: tq_bench_link_faiss(<target>)
# links it and defines TQ_BENCH_HAVE_FAISS, or leaves the target without it.
find_path(TQ_FAISS_INCLUDE_DIR faiss/IndexFlat.h)
find_library(TQ_FAISS_LIBRARY faiss)
find_package(BLAS QUIET)
find_package(LAPACK QUIET)

function(tq_bench_link_faiss target)
  if(TQ_FAISS_INCLUDE_DIR AND TQ_FAISS_LIBRARY AND BLAS_FOUND AND LAPACK_FOUND)
    target_link_libraries(${target} PRIVATE ${TQ_FAISS_LIBRARY} ${LAPACK_LIBRARIES} ${BLAS_LIBRARIES}
                          OpenMP::OpenMP_CXX)
    target_include_directories(${target} SYSTEM PRIVATE ${TQ_FAISS_INCLUDE_DIR})
    target_compile_definitions(${target} PRIVATE TQ_BENCH_HAVE_FAISS=1)
  else()
    message(STATUS "faiss not found: ${target} runs without its faiss comparison")
  endif()
endfunction()
