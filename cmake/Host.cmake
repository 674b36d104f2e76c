# SPDX-License-Identifier: BSD-2-Clause-Patent
# Host build: the module's sources as a shared library that each test scenario loads afresh,
# the simulated platform it runs on, the host tests, and the image built as a sub-project.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
find_package(GTest REQUIRED)
include(GoogleTest)
# The formats, then the tools, once: for their own tests and the image's packing.
add_subdirectory(formats)
add_subdirectory(tools)
include(cmake/ImageBuild.cmake)
set(BOARDSMM_IMAGE_BUILD_DEPENDS boardsmm-pack)
boardsmm_image_build(-DBOARDSMM_FIRMWARE_TESTS=ON
                     -DBOARDSMM_PACK_EXECUTABLE=$<TARGET_FILE:boardsmm-pack>)
add_executable(packer_tests tests/PackerTest.cpp tests/FlashInsertTest.cpp)
target_link_libraries(packer_tests PRIVATE boardsmm_flash GTest::gtest_main)
target_compile_definitions(packer_tests PRIVATE BOARDSMM_PACK_PATH="$<TARGET_FILE:boardsmm-pack>"
  BOARDSMM_INSERT_PATH="$<TARGET_FILE:boardsmm-ovmf-insert>" BOARDSMM_IMAGE_DIR="${BOARDSMM_IMAGE_DIR}")
add_dependencies(packer_tests boardsmm_image)
add_dependencies(packer_tests boardsmm-pack boardsmm-ovmf-insert)
gtest_discover_tests(packer_tests DISCOVERY_TIMEOUT 60)

find_library(BOARDSMM_UNICORN unicorn)
if(NOT BOARDSMM_UNICORN)
  message(FATAL_ERROR "The image module needs Unicorn 2; on Debian: apt-get install libunicorn-dev")
endif()

# The simulated platform, and the host build of the module that runs on it natively.
add_library(boardsmm_sim SHARED
  sim/Board.cpp
  sim/Bus.cpp
  sim/Console.cpp
  sim/Module.cpp
  sim/Platform.cpp
  sim/Trace.cpp
)
target_include_directories(boardsmm_sim PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(boardsmm_sim PRIVATE -Wall -Wextra -Werror)
target_compile_definitions(boardsmm_sim PRIVATE BOARDSMM_MODULE_PATH="$<TARGET_FILE:boardsmm_module>")
target_link_libraries(boardsmm_sim PUBLIC ${CMAKE_DL_LIBS})

# The emulator: the shipped image loaded as an SMM core loads it and run in Unicorn on the
# simulated platform.
add_library(boardsmm_emulator SHARED
  emulator/CpuRules.cpp
  emulator/ImageModule.cpp
  emulator/ServiceBridge.cpp
  emulator/X86.cpp
)
target_include_directories(boardsmm_emulator PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(boardsmm_emulator PRIVATE -Wall -Wextra -Werror)
target_compile_definitions(boardsmm_emulator PRIVATE
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi")
target_link_libraries(boardsmm_emulator PUBLIC boardsmm_sim boardsmm_formats ${BOARDSMM_UNICORN})

# The formats beneath the tools: the file reader and the digest.
add_executable(formats_tests tests/FormatsTest.cpp)
target_link_libraries(formats_tests PRIVATE boardsmm_formats GTest::gtest_main)
target_include_directories(formats_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(formats_tests PRIVATE -Wall -Wextra -Werror)
gtest_discover_tests(formats_tests DISCOVERY_TIMEOUT 60)

add_library(boardsmm_module SHARED ${MODULE_SOURCES})
target_include_directories(boardsmm_module PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(boardsmm_module PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -Wall -Wextra -Werror>)
# It logs as the DEBUG image does, to the platform's UART, so that the host tests (and the
# sanitizers) run the log's code too; its accesses stay out of the trace.
target_compile_definitions(boardsmm_module PRIVATE BOARDSMM_DEBUG_LOG BOARDSMM_DEBUG_UART=${BOARDSMM_DEFAULT_UART}
                           BOARDSMM_VERSION=${PROJECT_VERSION})
# Each copy binds to its own state; the hardware helpers come from the simulated platform.
target_link_options(boardsmm_module PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
target_link_libraries(boardsmm_module PRIVATE boardsmm_sim)

enable_testing()
# The scenarios, compiled once, in two binaries: the host tests' (the host build alone, no
# emulator loaded) and the image tests' (the shipped image, with and without a shadow stack).
add_library(boardsmm_scenarios OBJECT
  tests/JumpContextTest.cpp
  tests/JumpProbe.S
  tests/BoardPcdsTest.cpp
  tests/LoadTest.cpp
  tests/PmTimerTest.cpp
  tests/SmramPoolTest.cpp
  tests/SpiTest.cpp
)
target_include_directories(boardsmm_scenarios PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(boardsmm_scenarios PRIVATE GTest::gtest)
target_compile_options(boardsmm_scenarios PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Werror>)
add_executable(boardsmm_host_tests tests/HostModuleUnderTest.cpp)
target_link_libraries(boardsmm_host_tests PRIVATE boardsmm_scenarios boardsmm_sim GTest::gtest_main)
add_executable(boardsmm_tests tests/ImageModuleUnderTest.cpp)
target_link_libraries(boardsmm_tests PRIVATE boardsmm_scenarios boardsmm_emulator GTest::gtest_main)
target_compile_definitions(boardsmm_tests PRIVATE
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi"
  BOARDSMM_DEBUG_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/DEBUG/BoardSmm.efi"
  BOARDSMM_PACKAGE_DIR="${BOARDSMM_IMAGE_DIR}/BoardSmmPkg")
foreach(binary boardsmm_host_tests boardsmm_tests)
  target_compile_options(${binary} PRIVATE -Wall -Wextra -Werror)
  add_dependencies(${binary} boardsmm_module boardsmm_image)
endforeach()
# Every scenario four times: on the host build of the module, on the shipped image, on the
# image with a shadow stack (image-shstk), and on the DEBUG image (image-debug).
option(BOARDSMM_COVERAGE "Report the coverage of the module's code after the host tests" OFF)
set(BOARDSMM_TEST_FIXTURE "")
if(BOARDSMM_COVERAGE)
  set(BOARDSMM_TEST_FIXTURE FIXTURES_REQUIRED coverage)
endif()
gtest_discover_tests(boardsmm_host_tests TEST_PREFIX "host."
  PROPERTIES ${BOARDSMM_TEST_FIXTURE} DISCOVERY_TIMEOUT 60)
foreach(kind image image-shstk image-debug)
  gtest_discover_tests(boardsmm_tests TEST_PREFIX "${kind}."
    PROPERTIES ENVIRONMENT "BOARDSMM_MODULE=${kind}" ${BOARDSMM_TEST_FIXTURE} DISCOVERY_TIMEOUT 60)
endforeach()
# The host module and its tests load no emulator.
add_test(NAME host.LoadsNoEmulator
  COMMAND ldd $<TARGET_FILE:boardsmm_host_tests> $<TARGET_FILE:boardsmm_module>)
set_tests_properties(host.LoadsNoEmulator PROPERTIES FAIL_REGULAR_EXPRESSION "unicorn")

# The simulated platform's own behaviour, where it stands in for firmware.
add_executable(platform_tests tests/PlatformTest.cpp)
target_link_libraries(platform_tests PRIVATE boardsmm_sim GTest::gtest_main)
target_compile_options(platform_tests PRIVATE -Wall -Wextra -Werror)
gtest_discover_tests(platform_tests DISCOVERY_TIMEOUT 60)

# The image module itself: its loader, its faults, and the figures measured on the image.
add_executable(image_module_tests tests/ImageModuleTest.cpp tests/ImageBenchmark.cpp
               tests/DebugLogTest.cpp)
target_link_libraries(image_module_tests PRIVATE boardsmm_emulator boardsmm_pack GTest::gtest_main)
target_compile_definitions(image_module_tests PRIVATE
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi"
  BOARDSMM_DEBUG_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/DEBUG/BoardSmm.efi"
  BOARDSMM_VERSION="${PROJECT_VERSION}")
add_dependencies(image_module_tests boardsmm_image boardsmm_module)
gtest_discover_tests(image_module_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS image ${BOARDSMM_TEST_FIXTURE})

# boardsmm-run: the image on a board a firmware engineer describes.
find_package(tomlplusplus REQUIRED)
find_path(BOARDSMM_CLI11 CLI/CLI.hpp REQUIRED)
find_path(BOARDSMM_JSON nlohmann/json.hpp REQUIRED)
add_executable(boardsmm-run tools/run/Main.cpp tools/run/Board.cpp tools/run/Report.cpp
               tools/run/Timeline.cpp)
target_include_directories(boardsmm-run PRIVATE ${BOARDSMM_CLI11} ${BOARDSMM_JSON})
target_link_libraries(boardsmm-run PRIVATE boardsmm_emulator boardsmm_pack tomlplusplus::tomlplusplus)
target_compile_definitions(boardsmm-run PRIVATE
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi" BOARDSMM_VERSION="${PROJECT_VERSION}")
target_compile_options(boardsmm-run PRIVATE -Wall -Wextra -Werror)
add_dependencies(boardsmm-run boardsmm_image)
add_executable(runner_tests tests/RunnerTest.cpp)
target_include_directories(runner_tests PRIVATE ${PROJECT_SOURCE_DIR} ${BOARDSMM_JSON})
target_link_libraries(runner_tests PRIVATE boardsmm_formats GTest::gtest_main)
target_compile_definitions(runner_tests PRIVATE BOARDSMM_RUN_PATH="$<TARGET_FILE:boardsmm-run>"
  BOARDSMM_PACK_PATH="$<TARGET_FILE:boardsmm-pack>"
  BOARDSMM_INSERT_PATH="$<TARGET_FILE:boardsmm-ovmf-insert>"
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi"
  BOARDSMM_DEBUG_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/DEBUG/BoardSmm.efi" BOARDSMM_VERSION="${PROJECT_VERSION}"
  BOARDSMM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(runner_tests boardsmm-run boardsmm-pack boardsmm-ovmf-insert)
gtest_discover_tests(runner_tests DISCOVERY_TIMEOUT 60)

add_executable(image_test tests/ImageTest.cpp)
target_link_libraries(image_test PRIVATE boardsmm_pack GTest::gtest_main)
target_compile_definitions(image_test PRIVATE BOARDSMM_IMAGE_DIR="${BOARDSMM_IMAGE_DIR}"
  PROJECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" BOARDSMM_VERSION="${PROJECT_VERSION}")
add_dependencies(image_test boardsmm_image)
gtest_discover_tests(image_test DISCOVERY_TIMEOUT 60)

# The same sources give the same bytes from another build directory.
add_test(NAME image.reproducible
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/Reproducible.sh ${PROJECT_SOURCE_DIR} ${BOARDSMM_IMAGE_DIR})
set_tests_properties(image.reproducible PROPERTIES TIMEOUT 300 COST 500)

# The module's layers include only the layers before them.
add_test(NAME module.layers COMMAND bash ${PROJECT_SOURCE_DIR}/tests/Layers.sh ${PROJECT_SOURCE_DIR})

# The changelog's newest release is the project's version.
add_test(NAME source.changelog COMMAND bash ${PROJECT_SOURCE_DIR}/tests/Changelog.sh
  ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})

# The build refuses a version the PE header could not hold whole.
add_test(NAME build.version_rule COMMAND bash ${PROJECT_SOURCE_DIR}/tests/VersionRule.sh ${PROJECT_SOURCE_DIR})

# build.sh names the workflow that failed and those that never ran.
add_test(NAME build.summary COMMAND bash ${PROJECT_SOURCE_DIR}/tests/BuildSummary.sh ${PROJECT_SOURCE_DIR})

# Every source file and the package's INF and DEC name the project's licence.
add_test(NAME source.licence COMMAND bash ${PROJECT_SOURCE_DIR}/tests/Licence.sh
  ${PROJECT_SOURCE_DIR} ${BOARDSMM_IMAGE_DIR}/BoardSmmPkg)

# The image's objects record the headers they include, as ninja reads them: a no-op build
# compiles nothing, an edited header recompiles exactly its includers.
add_test(NAME image.header_dependencies COMMAND bash ${PROJECT_SOURCE_DIR}/tests/HeaderDependencies.sh
  ${BOARDSMM_IMAGE_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(image.header_dependencies PROPERTIES RUN_SERIAL ON)

# The I/O instructions of each build target's code, and the log text only in the DEBUG image.
add_test(NAME image.io_instructions COMMAND bash ${PROJECT_SOURCE_DIR}/tests/IoInstructions.sh
  ${BOARDSMM_IMAGE_DIR})
set_tests_properties(image.io_instructions PROPERTIES SKIP_RETURN_CODE 77)

# The DEBUG image built for each output the build offers, run on the simulated board.
add_test(NAME image.debug_outputs COMMAND bash ${PROJECT_SOURCE_DIR}/tests/DebugOutput.sh
  ${PROJECT_SOURCE_DIR} $<TARGET_FILE:boardsmm-run>)

# The built image in real UEFI firmware: OVMF under QEMU (skipped where either is missing).
add_test(NAME firmware.ovmf
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/ovmf.sh ${BOARDSMM_IMAGE_DIR}/BoardSmm.efi)
set_tests_properties(firmware.ovmf PROPERTIES LABELS firmware SKIP_RETURN_CODE 77 TIMEOUT 300 COST 1000)

# The image in OVMF's own SMM core: BoardSmm's firmware file put into the volume that holds the
# SMM core, followed with gdb through QEMU's stub (skipped without QEMU, OVMF, gdb, UEFIExtract).
foreach(scenario failure success-0 success-1 absent source-line late-attach not-found
                 debug-failure)
  add_test(NAME firmware.smm.${scenario}
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/smm.sh ${scenario} ${BOARDSMM_IMAGE_DIR}
            ${CMAKE_BINARY_DIR}/tools)
  set_tests_properties(firmware.smm.${scenario} PROPERTIES LABELS firmware SKIP_RETURN_CODE 77
                       TIMEOUT 240 COST 900)
endforeach()
# EDK2's own OVMF built from Debian's edk2 sources with BoardSmmPkg by the README's text, alone and
# with the companion's package (cached per EDK2 version and inputs), then booted as above with the
# SMM core's DEBUG log read too.
set(BOARDSMM_EDK2_DIR ${CMAKE_BINARY_DIR}/edk2)
add_test(NAME firmware.edk2.build COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/edk2_build.sh
  ${BOARDSMM_IMAGE_DIR} ${BOARDSMM_EDK2_DIR})
set_tests_properties(firmware.edk2.build PROPERTIES LABELS firmware SKIP_RETURN_CODE 77
                     TIMEOUT 1800 COST 2000 FIXTURES_SETUP edk2_ovmf)
foreach(scenario absent success late-attach source-line pcd pcd-invalid)
  add_test(NAME firmware.edk2.${scenario}
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/smm.sh edk2-${scenario} ${BOARDSMM_IMAGE_DIR}
            ${CMAKE_BINARY_DIR}/tools ${BOARDSMM_EDK2_DIR})
  set_tests_properties(firmware.edk2.${scenario} PROPERTIES LABELS firmware SKIP_RETURN_CODE 77
                       TIMEOUT 240 COST 900 FIXTURES_REQUIRED edk2_ovmf)
endforeach()
add_test(NAME firmware.edk2.interactive
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/interactive.sh ${BOARDSMM_IMAGE_DIR}
          ${CMAKE_BINARY_DIR}/tools ${BOARDSMM_EDK2_DIR}/companion)
set_tests_properties(firmware.edk2.interactive PROPERTIES LABELS firmware SKIP_RETURN_CODE 77
                     TIMEOUT 240 COST 900 FIXTURES_REQUIRED edk2_ovmf)
add_test(NAME edk2.integrate COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/IntegrateTest.py
  ${PROJECT_SOURCE_DIR} ${BOARDSMM_IMAGE_DIR}/BoardSmmPkg)
# ovmf.sh on a cache of its own, with a stand-in for EDK2's build.
add_test(NAME edk2.ovmf_script COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/OvmfScriptTest.py
  ${PROJECT_SOURCE_DIR})

# The same command at its prompt, as a person uses it.
add_test(NAME firmware.interactive COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/interactive.sh
  ${BOARDSMM_IMAGE_DIR} ${CMAKE_BINARY_DIR}/tools)
set_tests_properties(firmware.interactive PROPERTIES LABELS firmware SKIP_RETURN_CODE 77
                     TIMEOUT 240 COST 900)

# With coverage: the counters are cleared before the host tests; the report, of the module's
# own code alone, is the coverage workflow's last step.
if(BOARDSMM_COVERAGE)
  find_program(BOARDSMM_GCOVR gcovr REQUIRED)
  add_test(NAME coverage.reset
    COMMAND find ${CMAKE_BINARY_DIR} -name "*.gcda" -delete)
  set(BOARDSMM_COVERAGE_HTML ${CMAKE_BINARY_DIR}/html)
  add_test(NAME coverage.report
    COMMAND bash -c "mkdir -p '${BOARDSMM_COVERAGE_HTML}' && '${BOARDSMM_GCOVR}' \
      --root '${PROJECT_SOURCE_DIR}' --object-directory '${CMAKE_BINARY_DIR}' \
      --filter '${PROJECT_SOURCE_DIR}/(framework|services|board)/' \
      --exclude-unreachable-branches --exclude-throw-branches \
      --html-details '${BOARDSMM_COVERAGE_HTML}/index.html' --print-summary --txt -")
  set_tests_properties(coverage.reset PROPERTIES FIXTURES_SETUP coverage)
endif()
