# libFuzzer harnesses: fuzz/NAME.cpp becomes fuzz_NAME, with its committed
# corpus (seeds and the reproducers of past findings) in fuzz/corpus/NAME/.
# CTest runs each over its corpus once (regression only); `make fuzz` runs
# them open-ended.

if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang (libFuzzer): configure with CXX=clang++-19")
  endif()
  file(GLOB QV_FUZZERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  foreach(fuzz_src ${QV_FUZZERS})
    get_filename_component(fuzz_name ${fuzz_src} NAME_WE)
    add_executable(fuzz_${fuzz_name} ${fuzz_src})
    # The page-message harness stands on the test application.
    qv_link(fuzz_${fuzz_name} qv_platform_fake qv_host_headless qv_test_support)
    target_link_options(fuzz_${fuzz_name} PRIVATE -fsanitize=fuzzer)
    set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${fuzz_name})
    add_test(NAME fuzz_${fuzz_name} COMMAND fuzz_${fuzz_name} -runs=0 ${corpus})
    set_tests_properties(fuzz_${fuzz_name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endif()
