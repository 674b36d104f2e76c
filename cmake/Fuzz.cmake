# SPDX-License-Identifier: BSD-2-Clause-Patent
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
add_library(boardsmm_fuzz_platform OBJECT sim/Board.cpp sim/Bus.cpp sim/Console.cpp sim/Platform.cpp
            sim/Trace.cpp)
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
add_library(boardsmm_fuzz_emulator OBJECT emulator/CpuRules.cpp emulator/ImageHooks.cpp
            emulator/ImageMemory.cpp emulator/ImageModule.cpp
            emulator/ServiceBridge.cpp emulator/X86.cpp formats/File.cpp formats/PeImage.cpp formats/PeLoad.cpp
            formats/Sha256.cpp)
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

# The parsers a user can feed, a target each, the tools' sources and the platform under the
# sanitizers: the flash-volume insertion, the PE reader, the PDB identity, the board file.
find_package(tomlplusplus REQUIRED)
find_package(LibLZMA REQUIRED)
add_library(boardsmm_fuzz_tools OBJECT formats/FirmwareFile.cpp formats/FlashInsert.cpp
            formats/Pcds.cpp formats/Pdb.cpp formats/File.cpp formats/PeImage.cpp formats/PeLoad.cpp
            tools/run/Board.cpp)
target_include_directories(boardsmm_fuzz_tools PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(boardsmm_fuzz_tools PRIVATE -fsanitize=fuzzer-no-link ${BOARDSMM_FUZZ_FLAGS}
                       -Wall -Wextra -Werror)
target_link_libraries(boardsmm_fuzz_tools PUBLIC tomlplusplus::tomlplusplus LibLZMA::LibLZMA)
# The image's own files seed the PE and PDB targets, with the hostile images of
# tests/fuzz/corpus-pe (the reader's bounds).
file(GLOB BOARDSMM_PE_SEEDS ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus-pe/*)
set(BOARDSMM_IMAGE_SEEDS ${CMAKE_BINARY_DIR}/seeds-image)
add_custom_command(OUTPUT ${BOARDSMM_IMAGE_SEEDS}/BoardSmm.efi
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BOARDSMM_IMAGE_SEEDS}
  COMMAND ${CMAKE_COMMAND} -E copy ${BOARDSMM_IMAGE_DIR}/BoardSmm.efi ${BOARDSMM_IMAGE_DIR}/BoardSmm.pdb
          ${BOARDSMM_IMAGE_DIR}/BoardSmm.ffs ${BOARDSMM_PE_SEEDS} ${BOARDSMM_IMAGE_SEEDS}
  DEPENDS boardsmm_image ${BOARDSMM_PE_SEEDS})
add_custom_target(boardsmm_image_seeds ALL DEPENDS ${BOARDSMM_IMAGE_SEEDS}/BoardSmm.efi)
set(BOARDSMM_PARSERS
  "flash Flash ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus-flash 1500"
  "pe Pe ${BOARDSMM_IMAGE_SEEDS} 50000"
  "pdb Pdb ${BOARDSMM_IMAGE_SEEDS} 20000"
  "board BoardFile ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus-board 20000")
foreach(parser IN LISTS BOARDSMM_PARSERS)
  separate_arguments(parser)
  list(GET parser 0 name)
  list(GET parser 1 function)
  add_executable(${name}_fuzzer tests/fuzz/ParserFuzzer.cpp)
  target_compile_definitions(${name}_fuzzer PRIVATE BOARDSMM_PARSER=${function})
  target_link_libraries(${name}_fuzzer PRIVATE boardsmm_fuzz_tools boardsmm_fuzz_platform)
  target_compile_options(${name}_fuzzer PRIVATE ${BOARDSMM_FUZZ_FLAGS} -Wall -Wextra -Werror)
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer ${BOARDSMM_FUZZ_FLAGS})
  add_dependencies(${name}_fuzzer boardsmm_image_seeds)
endforeach()

# Bounded runs from the seeds: each target tries a fixed number of inputs (its time cap only a
# guard for a slow machine) and prints how many it ran and how fast; new inputs go to the build
# tree, never into the sources.
enable_testing()
foreach(run
    "platform ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus 60000"
    "image ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus 6000"
    ${BOARDSMM_PARSERS})
  separate_arguments(run)
  list(GET run 0 target)
  list(GET run -2 seeds)
  list(GET run -1 runs)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/corpus-${target})
  add_test(NAME fuzz.${target}
    COMMAND ${CMAKE_COMMAND} -E env UBSAN_OPTIONS=print_stacktrace=1
            $<TARGET_FILE:${target}_fuzzer> -runs=${runs} -max_total_time=150
            -print_final_stats=1 ${CMAKE_BINARY_DIR}/corpus-${target} ${seeds})
  set_tests_properties(fuzz.${target} PROPERTIES TIMEOUT 240)
endforeach()
# The image fuzzer's time per input beside the platform fuzzer's, on the same fixed inputs: a
# figure, printed against its budget.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME fuzz.rates
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/fuzz/RateBenchmark.py
          $<TARGET_FILE:platform_fuzzer> $<TARGET_FILE:image_fuzzer> ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus)
set_tests_properties(fuzz.rates PROPERTIES TIMEOUT 300)
