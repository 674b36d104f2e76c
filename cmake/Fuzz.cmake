# The platform fuzzer: the module's sources and the simulated platform linked into one libFuzzer
# target, all under AddressSanitizer and UndefinedBehaviorSanitizer, built with clang 14.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(BOARDSMM_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -g -O2)

# Coverage feedback comes from the module's code; the platform runs under the sanitizers only.
add_library(boardsmm_fuzz_module OBJECT ${MODULE_SOURCES})
target_include_directories(boardsmm_fuzz_module PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(boardsmm_fuzz_module PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link ${BOARDSMM_FUZZ_FLAGS} -fno-exceptions
    -Wall -Wextra -Werror>)
add_library(boardsmm_fuzz_platform OBJECT sim/Bus.cpp sim/Platform.cpp sim/Trace.cpp)
target_include_directories(boardsmm_fuzz_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(boardsmm_fuzz_platform PRIVATE ${BOARDSMM_FUZZ_FLAGS} -Wall -Wextra -Werror)

add_executable(platform_fuzzer tests/fuzz/PlatformFuzzer.cpp)
target_link_libraries(platform_fuzzer PRIVATE boardsmm_fuzz_module boardsmm_fuzz_platform)
target_compile_options(platform_fuzzer PRIVATE ${BOARDSMM_FUZZ_FLAGS} -Wall -Wextra -Werror)
target_link_options(platform_fuzzer PRIVATE -fsanitize=fuzzer ${BOARDSMM_FUZZ_FLAGS})

# A bounded run from the seed corpus; new inputs go to the build tree, never into the sources.
enable_testing()
set(BOARDSMM_FUZZ_RUNS 200000 CACHE STRING "inputs the bounded fuzz run tries")
add_test(NAME fuzz.platform
  COMMAND ${CMAKE_COMMAND} -E env UBSAN_OPTIONS=print_stacktrace=1
          $<TARGET_FILE:platform_fuzzer> -runs=${BOARDSMM_FUZZ_RUNS} -max_total_time=60
          -print_final_stats=1 ${CMAKE_BINARY_DIR}/corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus)
set_tests_properties(fuzz.platform PROPERTIES TIMEOUT 180)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/corpus)
