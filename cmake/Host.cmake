# SPDX-License-Identifier: BSD-2-Clause-Patent
# Host build: the tools an integrator uses (the packers, boardsmm-run on the emulator and the
# simulated platform, the image and the firmware tests' binaries built as a sub-project), and
# unless BOARDSMM_TESTS is off, every test of them and of the module.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
option(BOARDSMM_TESTS "Build and register the tests beside the tools" ON)
# The formats, then the tools, once: for their own tests and the image's packing.
add_subdirectory(formats)
add_subdirectory(tools)
include(cmake/ImageBuild.cmake)
set(BOARDSMM_IMAGE_BUILD_DEPENDS boardsmm-pack)
boardsmm_image_build(-DBOARDSMM_FIRMWARE_TESTS=ON
                     -DBOARDSMM_PACK_EXECUTABLE=$<TARGET_FILE:boardsmm-pack>)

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
  emulator/ImageHooks.cpp
  emulator/ImageMemory.cpp
  emulator/ImageModule.cpp
  emulator/ServiceBridge.cpp
  emulator/X86.cpp
)
target_include_directories(boardsmm_emulator PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(boardsmm_emulator PRIVATE -Wall -Wextra -Werror)
target_compile_definitions(boardsmm_emulator PRIVATE
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi")
target_link_libraries(boardsmm_emulator PUBLIC boardsmm_sim boardsmm_formats ${BOARDSMM_UNICORN})


add_library(boardsmm_module SHARED ${MODULE_SOURCES})
target_include_directories(boardsmm_module PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(boardsmm_module PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -Wall -Wextra -Werror>)
# It logs as the DEBUG image does, to the platform's UART, so that the host tests (and the
# sanitizers) run the log's code too; its accesses stay out of the trace.
target_compile_definitions(boardsmm_module PRIVATE BOARDSMM_DEBUG_LOG BOARDSMM_DEBUG_UART=${BOARDSMM_DEFAULT_UART}
                           BOARDSMM_VERSION=${BOARDSMM_VERSION})
# Each copy binds to its own state; the hardware helpers come from the simulated platform.
target_link_options(boardsmm_module PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
target_link_libraries(boardsmm_module PRIVATE boardsmm_sim)


# boardsmm-run: the image on a board a firmware engineer describes.
find_package(tomlplusplus REQUIRED)
find_path(BOARDSMM_CLI11 CLI/CLI.hpp REQUIRED)
find_path(BOARDSMM_JSON nlohmann/json.hpp REQUIRED)
add_executable(boardsmm-run tools/run/Main.cpp tools/run/Board.cpp tools/run/Report.cpp
               tools/run/Timeline.cpp)
target_include_directories(boardsmm-run PRIVATE ${BOARDSMM_CLI11} ${BOARDSMM_JSON})
target_link_libraries(boardsmm-run PRIVATE boardsmm_emulator boardsmm_formats tomlplusplus::tomlplusplus)
target_compile_definitions(boardsmm-run PRIVATE
  BOARDSMM_IMAGE_PATH="${BOARDSMM_IMAGE_DIR}/BoardSmm.efi" BOARDSMM_VERSION="${BOARDSMM_VERSION}")
target_compile_options(boardsmm-run PRIVATE -Wall -Wextra -Werror)
add_dependencies(boardsmm-run boardsmm_image)

if(BOARDSMM_TESTS)
  include(cmake/HostTests.cmake)
endif()
