# SPDX-License-Identifier: BSD-2-Clause-Patent
# The host build's tests: GoogleTest through CTest, on the tools and targets of cmake/Host.cmake.
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(packer_tests tests/PackerTest.cpp tests/FlashInsertTest.cpp)
target_link_libraries(packer_tests PRIVATE boardsmm_formats_flash GTest::gtest_main)
target_compile_definitions(packer_tests PRIVATE BOARDSMM_PACK_PATH="$<TARGET_FILE:boardsmm-pack>"
  BOARDSMM_INSERT_PATH="$<TARGET_FILE:boardsmm-ovmf-insert>" BOARDSMM_IMAGE_DIR="${BOARDSMM_IMAGE_DIR}")
add_dependencies(packer_tests boardsmm_image)
add_dependencies(packer_tests boardsmm-pack boardsmm-ovmf-insert)
gtest_discover_tests(packer_tests DISCOVERY_TIMEOUT 60)

# The formats beneath the tools: the file reader and the digest.
add_executable(formats_tests tests/FormatsTest.cpp)
target_link_libraries(formats_tests PRIVATE boardsmm_formats GTest::gtest_main)
target_include_directories(formats_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(formats_tests PRIVATE -Wall -Wextra -Werror)
target_compile_definitions(formats_tests PRIVATE
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi")
add_dependencies(formats_tests boardsmm_image)
gtest_discover_tests(formats_tests DISCOVERY_TIMEOUT 60)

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
add_executable(boardsmm_tests tests/ImageModuleUnderTest.cpp tests/InfPatches.cpp)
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
# The host module and its tests load no emulator: every object the loader opens while scenarios
# run, those dlopen() takes too (LD_DEBUG=files names each), the module's fresh copies among them.
add_test(NAME host.LoadsNoEmulator
  COMMAND ${CMAKE_COMMAND} -E env LD_DEBUG=files $<TARGET_FILE:boardsmm_host_tests>
          --gtest_filter=Scenario.*)
set_tests_properties(host.LoadsNoEmulator PROPERTIES FAIL_REGULAR_EXPRESSION "unicorn"
                     PASS_REGULAR_EXPRESSION "file=[^ ]*boardsmm-module-")

# The simulated platform's own behaviour, where it stands in for firmware.
add_executable(platform_tests tests/PlatformTest.cpp)
target_link_libraries(platform_tests PRIVATE boardsmm_sim GTest::gtest_main)
target_compile_options(platform_tests PRIVATE -Wall -Wextra -Werror)
gtest_discover_tests(platform_tests DISCOVERY_TIMEOUT 60)

# The image module itself: its loader, its faults, and the figures measured on the image.
add_executable(image_module_tests tests/ImageModuleTest.cpp tests/ImageBenchmark.cpp
               tests/DebugLogTest.cpp tests/InfPatches.cpp)
target_link_libraries(image_module_tests PRIVATE boardsmm_emulator boardsmm_formats GTest::gtest_main)
target_compile_definitions(image_module_tests PRIVATE
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi"
  BOARDSMM_DEBUG_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/DEBUG/BoardSmm.efi"
  BOARDSMM_PACKAGE_DIR="${BOARDSMM_IMAGE_DIR}/BoardSmmPkg"
  BOARDSMM_VERSION="${BOARDSMM_VERSION}")
add_dependencies(image_module_tests boardsmm_image boardsmm_module)
gtest_discover_tests(image_module_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS image ${BOARDSMM_TEST_FIXTURE})

add_executable(runner_tests tests/RunnerTest.cpp)
target_include_directories(runner_tests PRIVATE ${PROJECT_SOURCE_DIR} ${BOARDSMM_JSON})
target_link_libraries(runner_tests PRIVATE boardsmm_formats GTest::gtest_main)
target_compile_definitions(runner_tests PRIVATE BOARDSMM_RUN_PATH="$<TARGET_FILE:boardsmm-run>"
  BOARDSMM_PACK_PATH="$<TARGET_FILE:boardsmm-pack>"
  BOARDSMM_INSERT_PATH="$<TARGET_FILE:boardsmm-ovmf-insert>"
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi"
  BOARDSMM_DEBUG_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/DEBUG/BoardSmm.efi" BOARDSMM_VERSION="${BOARDSMM_VERSION}"
  BOARDSMM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(runner_tests boardsmm-run boardsmm-pack boardsmm-ovmf-insert)
gtest_discover_tests(runner_tests DISCOVERY_TIMEOUT 60)

add_executable(image_test tests/ImageTest.cpp)
target_link_libraries(image_test PRIVATE boardsmm_formats GTest::gtest_main)
target_compile_definitions(image_test PRIVATE BOARDSMM_IMAGE_DIR="${BOARDSMM_IMAGE_DIR}"
  PROJECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" BOARDSMM_VERSION="${BOARDSMM_VERSION}")
add_dependencies(image_test boardsmm_image)
gtest_discover_tests(image_test DISCOVERY_TIMEOUT 60)

# The same sources give the same bytes from another build directory.
add_test(NAME image.reproducible
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/Reproducible.sh ${PROJECT_SOURCE_DIR} ${BOARDSMM_IMAGE_DIR})
set_tests_properties(image.reproducible PROPERTIES TIMEOUT 300 COST 500)

# The tools alone, from a fresh clone of the committed sources, with no test framework.
add_test(NAME build.tools_alone COMMAND bash ${PROJECT_SOURCE_DIR}/tests/ToolsBuild.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(build.tools_alone PROPERTIES TIMEOUT 900 COST 800)

# The documents' examples and figures, held to what this build prints (the test preset's
# build/test, which they name).
add_test(NAME docs.examples COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/DocsTest.py ${PROJECT_SOURCE_DIR})
set_tests_properties(docs.examples PROPERTIES TIMEOUT 300)

# The module's layers include only the layers before them.
add_test(NAME module.layers COMMAND bash ${PROJECT_SOURCE_DIR}/tests/Layers.sh ${PROJECT_SOURCE_DIR})
# And at link time: each image object takes symbols only from its own layer or those before it.
foreach(target RELEASE DEBUG)
  set(objects ${BOARDSMM_IMAGE_DIR}/obj)
  if(target STREQUAL DEBUG)
    set(objects ${BOARDSMM_IMAGE_DIR}/DEBUG/obj)
  endif()
  add_test(NAME module.symbol_layers.${target}
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/SymbolLayers.sh ${objects} ${MODULE_SOURCES}
            entry/CompilerSupport.cpp)
endforeach()

# The changelog's newest release is the project's version.
add_test(NAME source.changelog COMMAND bash ${PROJECT_SOURCE_DIR}/tests/Changelog.sh
  ${PROJECT_SOURCE_DIR} ${BOARDSMM_VERSION})

# A build that says it is a release has that release's bytes (RELEASES); one between releases
# claims none. And the check holds: these bytes, claimed as release 1.1, are refused.
add_test(NAME image.release_digests COMMAND bash ${PROJECT_SOURCE_DIR}/tests/ReleaseDigests.sh
  ${PROJECT_SOURCE_DIR} ${BOARDSMM_IMAGE_DIR})
add_test(NAME image.release_claim_refused COMMAND bash ${PROJECT_SOURCE_DIR}/tests/ReleaseDigests.sh
  ${PROJECT_SOURCE_DIR} ${BOARDSMM_IMAGE_DIR} 1.1)
set_tests_properties(image.release_claim_refused PROPERTIES WILL_FAIL TRUE)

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
foreach(scenario failure success-0 success-1 absent source-line spaces late-attach not-found
                 debug-failure)
  add_test(NAME firmware.smm.${scenario}
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/smm.sh ${scenario} ${BOARDSMM_IMAGE_DIR}
            ${CMAKE_BINARY_DIR}/tools)
  set_tests_properties(firmware.smm.${scenario} PROPERTIES LABELS firmware SKIP_RETURN_CODE 77
                       TIMEOUT 240 COST 900)
endforeach()
# EDK2's own OVMF built from Debian's edk2 sources with BoardSmmPkg by its integration files, alone
# and with the companion's package (cached per EDK2 version and inputs), then booted as above with
# the SMM core's DEBUG log read too; the bare platform with each integration mistake, named by
# tools/edk2/check.py. Twice: the installed ovmf's EDK2 (2022.11, firmware.edk2.*) and Debian 13's
# (2025.02, firmware.edk2.trixie.*), which makes no RELEASE build and no interactive session.
foreach(release "" trixie)
  if(release)
    set(prefix firmware.edk2.${release})
  else()
    set(prefix firmware.edk2)
  endif()
  set(edk2_dir ${CMAKE_BINARY_DIR}/edk2${release})
  add_test(NAME ${prefix}.build COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/edk2_build.sh
    ${BOARDSMM_IMAGE_DIR} ${edk2_dir} ${release})
  set_tests_properties(${prefix}.build PROPERTIES LABELS firmware SKIP_RETURN_CODE 77
                       TIMEOUT 1800 COST 2000 FIXTURES_SETUP edk2_ovmf${release})
  add_test(NAME ${prefix}.bare COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/edk2_bare.sh
    ${BOARDSMM_IMAGE_DIR} ${edk2_dir} ${release})
  set_tests_properties(${prefix}.bare PROPERTIES LABELS firmware SKIP_RETURN_CODE 77
                       TIMEOUT 600 COST 900 FIXTURES_REQUIRED edk2_ovmf${release})
  add_test(NAME ${prefix}.own COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/edk2_own.sh
    ${BOARDSMM_IMAGE_DIR} ${release})
  set_tests_properties(${prefix}.own PROPERTIES LABELS firmware SKIP_RETURN_CODE 77
                       TIMEOUT 300 FIXTURES_REQUIRED edk2_ovmf${release})
  foreach(scenario absent success late-attach attach-shell source-line pcd pcd-invalid
          ported-source-line ported-attach-shell)
    add_test(NAME ${prefix}.${scenario}
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/smm.sh edk2-${scenario} ${BOARDSMM_IMAGE_DIR}
              ${CMAKE_BINARY_DIR}/tools ${edk2_dir})
    set_tests_properties(${prefix}.${scenario} PROPERTIES LABELS firmware SKIP_RETURN_CODE 77
                         TIMEOUT 240 COST 900 FIXTURES_REQUIRED edk2_ovmf${release})
  endforeach()
endforeach()
add_test(NAME firmware.edk2.interactive
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/interactive.sh ${BOARDSMM_IMAGE_DIR}
          ${CMAKE_BINARY_DIR}/tools ${CMAKE_BINARY_DIR}/edk2/companion)
set_tests_properties(firmware.edk2.interactive PROPERTIES LABELS firmware SKIP_RETURN_CODE 77
                     TIMEOUT 240 COST 900 FIXTURES_REQUIRED edk2_ovmf)
# The gdb command on files that are no debug files.
add_test(NAME gdb.bad_debug_files COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/GdbCommandTest.py
  ${PROJECT_SOURCE_DIR} ${BOARDSMM_IMAGE_DIR}/BoardSmm.debug)
set_tests_properties(gdb.bad_debug_files PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
# check.py on damaged and hostile reports and volumes.
add_test(NAME edk2.check_tool COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/Edk2CheckTest.py
  ${PROJECT_SOURCE_DIR})
add_test(NAME edk2.integrate COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/IntegrateTest.py
  ${PROJECT_SOURCE_DIR} ${BOARDSMM_IMAGE_DIR}/BoardSmmPkg)
# ovmf.sh on a cache of its own, with a stand-in for EDK2's build.
add_test(NAME edk2.ovmf_script COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/OvmfScriptTest.py
  ${PROJECT_SOURCE_DIR})

# The same command at its prompt in a terminal: a Ctrl-C at a watch stops the guest, not QEMU.
add_test(NAME firmware.ctrl-c COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/ctrl_c.sh
  ${BOARDSMM_IMAGE_DIR} ${CMAKE_BINARY_DIR}/tools)
set_tests_properties(firmware.ctrl-c PROPERTIES LABELS firmware SKIP_RETURN_CODE 77 TIMEOUT 300)
# The same command killed outright while QEMU and gdb run: neither is left behind.
add_test(NAME firmware.killed COMMAND bash ${PROJECT_SOURCE_DIR}/tests/firmware/killed.sh
  ${BOARDSMM_IMAGE_DIR} ${CMAKE_BINARY_DIR}/tools)
set_tests_properties(firmware.killed PROPERTIES LABELS firmware SKIP_RETURN_CODE 77 TIMEOUT 120)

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
      --filter '${PROJECT_SOURCE_DIR}/(entry|services|board)/' \
      --exclude-unreachable-branches --exclude-throw-branches \
      --html-details '${BOARDSMM_COVERAGE_HTML}/index.html' --print-summary --txt -")
  set_tests_properties(coverage.reset PROPERTIES FIXTURES_SETUP coverage)
endif()
