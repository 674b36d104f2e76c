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
add_library(boardsmm_fuzz_platform OBJECT sim/Board.cpp sim/Bus.cpp sim/Platform.cpp sim/Trace.cpp)
target_include_directories(boardsmm_fuzz_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(boardsmm_fuzz_platform PRIVATE ${BOARDSMM_FUZZ_FLAGS} -Wall -Wextra -Werror)

# The shared driver of both targets: decoding, the oracle and the invariants.
add_library(boardsmm_fuzz_driver OBJECT tests/fuzz/FuzzPlatform.cpp)
target_include_directories(boardsmm_fuzz_driver PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(boardsmm_fuzz_driver PRIVATE ${BOARDSMM_FUZZ_FLAGS} -Wall -Wextra -Werror)

add_executable(platform_fuzzer tests/fuzz/HostFuzzer.cpp)
target_link_libraries(platform_fuzzer PRIVATE boardsmm_fuzz_driver boardsmm_fuzz_module
                      boardsmm_fuzz_platform)
target_compile_options(platform_fuzzer PRIVATE ${BOARDSMM_FUZZ_FLAGS} -Wall -Wextra -Werror)
target_link_options(platform_fuzzer PRIVATE -fsanitize=fuzzer ${BOARDSMM_FUZZ_FLAGS})

# The second target runs the shipped image in the emulator, so it needs the image built here.
include(cmake/ImageBuild.cmake)
boardsmm_image_build()
find_library(BOARDSMM_UNICORN unicorn REQUIRED)
# The emulator's hooks run for every image instruction: they are built without the sanitizers
# (the sanitize workflow runs them under both), the platform and the checks with them.
add_library(boardsmm_fuzz_emulator OBJECT sim/ImageModule.cpp tools/pack/PeImage.cpp)
target_include_directories(boardsmm_fuzz_emulator PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(boardsmm_fuzz_emulator PRIVATE -O2 -Wall -Wextra -Werror)
target_compile_definitions(boardsmm_fuzz_emulator PRIVATE
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi")
add_executable(image_fuzzer tests/fuzz/ImageFuzzer.cpp)
target_link_libraries(image_fuzzer PRIVATE boardsmm_fuzz_driver boardsmm_fuzz_platform
                      boardsmm_fuzz_emulator ${BOARDSMM_UNICORN})
target_compile_definitions(image_fuzzer PRIVATE
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi")
target_compile_options(image_fuzzer PRIVATE ${BOARDSMM_FUZZ_FLAGS} -Wall -Wextra -Werror)
target_link_options(image_fuzzer PRIVATE -fsanitize=fuzzer ${BOARDSMM_FUZZ_FLAGS})
add_dependencies(image_fuzzer boardsmm_image)

# Bounded runs from the seed corpus; new inputs go to the build tree, never into the sources.
enable_testing()
set(BOARDSMM_FUZZ_RUNS 200000 CACHE STRING "inputs the bounded run of the host target tries")
set(BOARDSMM_IMAGE_FUZZ_RUNS 20000 CACHE STRING "inputs the bounded run of the image target tries")
foreach(target platform image)
  set(runs ${BOARDSMM_FUZZ_RUNS})
  set(seconds 60)
  if(target STREQUAL image)
    set(runs ${BOARDSMM_IMAGE_FUZZ_RUNS})
    set(seconds 30)
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/corpus-${target})
  add_test(NAME fuzz.${target}
    COMMAND ${CMAKE_COMMAND} -E env UBSAN_OPTIONS=print_stacktrace=1
            $<TARGET_FILE:${target}_fuzzer> -runs=${runs} -max_total_time=${seconds}
            -print_final_stats=1 ${CMAKE_BINARY_DIR}/corpus-${target}
            ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus)
  set_tests_properties(fuzz.${target} PROPERTIES TIMEOUT 180)
endforeach()
