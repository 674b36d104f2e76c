# SPDX-License-Identifier: BSD-2-Clause-Patent
# The PE32+ SMM driver: freestanding objects linked by lld-link into BoardSmm.efi.
# Sections stay 4 KiB aligned (the x64 default), so the SMM core can protect code and data apart.

# The flags of every freestanding object, the image's and the firmware tests' own, as EDK2's
# clang toolchain builds a module: no SSE the source did not ask for (code that runs at SMI time
# interrupts the operating system, and not every SMM core saves its SSE state), no aliasing
# assumptions (out-parameters are written through VOID **). Without a C runtime a static
# initialiser would never run, and without stack probes a frame of a page or more could jump a
# guard page: both are errors.
set(BOARDSMM_FRAME_LIMIT 3072)
set(BOARDSMM_FREESTANDING_FLAGS -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -mno-stack-arg-probe -fno-builtin -ffunction-sections -fdata-sections
    -mno-implicit-float -fno-strict-aliasing -Os -Wall -Wextra -Wglobal-constructors
    -Wframe-larger-than=${BOARDSMM_FRAME_LIMIT} -Werror)

# Where the DEBUG image's lines go, chosen here once: a 16550 UART at an I/O base (boards and
# QEMU have one at 0x3F8), or QEMU's debug console port (0x402, where OVMF's DEBUG build prints).
set(BOARDSMM_DEBUG_OUTPUT uart CACHE STRING "the DEBUG image's log output: uart or debugcon")
set(BOARDSMM_DEBUG_PORT "" CACHE STRING "its I/O port (empty: 0x3F8 for uart, 0x402 for debugcon)")
if(BOARDSMM_DEBUG_OUTPUT STREQUAL uart)
  set(BOARDSMM_DEBUG_DEFINE BOARDSMM_DEBUG_UART)
  set(BOARDSMM_DEBUG_DEFAULT_PORT ${BOARDSMM_DEFAULT_UART})
elseif(BOARDSMM_DEBUG_OUTPUT STREQUAL debugcon)
  set(BOARDSMM_DEBUG_DEFINE BOARDSMM_DEBUG_CONSOLE)
  set(BOARDSMM_DEBUG_DEFAULT_PORT 0x402)
else()
  message(FATAL_ERROR "BOARDSMM_DEBUG_OUTPUT is uart or debugcon, not ${BOARDSMM_DEBUG_OUTPUT}")
endif()
if(BOARDSMM_DEBUG_PORT STREQUAL "")
  set(BOARDSMM_DEBUG_PORT ${BOARDSMM_DEBUG_DEFAULT_PORT})
endif()
if(NOT BOARDSMM_DEBUG_PORT MATCHES "^0x[0-9A-Fa-f]+$" OR BOARDSMM_DEBUG_PORT GREATER 0xFFF8)
  message(FATAL_ERROR "BOARDSMM_DEBUG_PORT is an I/O port in hex, as 0x3F8: not ${BOARDSMM_DEBUG_PORT}")
endif()

# The image's objects, compiled in the build directory through a link to the sources (src/BoardSmm),
# by relative paths and with a fixed compilation directory: clang records its whole command line
# in each object's build information, so only then does no path of this machine reach the
# objects, the map or the PDB. The debugger sees the sources under /BoardSmm. Each source gives
# two objects of the same code for each build target: with CodeView (obj/, for the image and its
# PDB) and with DWARF (obj-dwarf/, for the debug file gdb reads). The RELEASE target's objects
# have no log; the DEBUG target's (under DEBUG/) print it. The hardware helpers become single
# instructions; the host build links the simulated bus instead.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/src)
file(CREATE_LINK ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/src/BoardSmm SYMBOLIC)
set(BOARDSMM_COMPILE ${BOARDSMM_CLANG} --target=x86_64-unknown-windows -IBoardSmm
    -DBOARDSMM_HARDWARE_INSTRUCTIONS -DBOARDSMM_IMAGE_BUILD -ffile-compilation-dir=/)
set(BOARDSMM_TARGET_FLAGS_RELEASE)
set(BOARDSMM_TARGET_FLAGS_DEBUG -DBOARDSMM_DEBUG_LOG -D${BOARDSMM_DEBUG_DEFINE}=${BOARDSMM_DEBUG_PORT}
    -DBOARDSMM_VERSION=${BOARDSMM_VERSION})
foreach(target RELEASE DEBUG)
  set(BOARDSMM_OBJECTS_${target})
  set(BOARDSMM_DWARF_OBJECTS_${target})
  set(prefix)
  if(target STREQUAL DEBUG)
    set(prefix DEBUG/)
  endif()
  foreach(source IN LISTS MODULE_SOURCES ITEMS entry/CompilerSupport.cpp)
    foreach(kind obj obj-dwarf)
      set(object ${prefix}${kind}/${source}.obj)
      set(flags)
      if(source MATCHES "\\.cpp$")
        set(flags -std=c++20 ${BOARDSMM_FREESTANDING_FLAGS} ${BOARDSMM_TARGET_FLAGS_${target}})
        # The SPI bring-up's polls each stay one loop, without their first test copied before
        # it: 64 bytes of the image, for about two instructions a poll.
        if(source STREQUAL board/SpiPeripheral.cpp)
          list(APPEND flags -mllvm -rotation-max-header-size=0)
        endif()
      endif()
      if(kind STREQUAL obj-dwarf)
        # The board's values are data in the code section, in an object of no function: with
        # DWARF, its unit claims their addresses but holds no code there, and gdb warns at every
        # instruction that reads one ("in address map, but not in symtab"). gdb names them from
        # the debug file's symbol table instead.
        if(NOT source STREQUAL services/BoardPcds.cpp)
          list(APPEND flags -g -gdwarf)
        endif()
        list(APPEND BOARDSMM_DWARF_OBJECTS_${target} ${object})
      else()
        if(source MATCHES "\\.cpp$")
          list(APPEND flags -g -gcodeview)
        endif()
        list(APPEND BOARDSMM_OBJECTS_${target} ${object})
      endif()
      add_custom_command(
        OUTPUT ${CMAKE_BINARY_DIR}/${object}
        COMMAND ${BOARDSMM_COMPILE} ${flags} -MD -MT ${object} -MF ../${object}.d
                -c BoardSmm/${source} -o ../${object}
        COMMAND ${CMAKE_COMMAND} -DFILE=../${object}.d -P ${PROJECT_SOURCE_DIR}/cmake/SourceDepfile.cmake
        DEPENDS ${PROJECT_SOURCE_DIR}/${source}
        DEPFILE ${CMAKE_BINARY_DIR}/${object}.d
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/src
        COMMENT "Compiling ${source} (${prefix}${kind})")
    endforeach()
  endforeach()
endforeach()

# The packer, a host tool: the one a build that holds this one has built already, or one built
# here with the host compiler in a build of its own.
set(BOARDSMM_PACK_EXECUTABLE "" CACHE FILEPATH "a boardsmm-pack built already")
if(BOARDSMM_PACK_EXECUTABLE)
  set(BOARDSMM_PACK ${BOARDSMM_PACK_EXECUTABLE})
  add_custom_target(boardsmm_tools)
else()
  include(ExternalProject)
  set(BOARDSMM_PACK ${CMAKE_BINARY_DIR}/tools/boardsmm-pack)
  ExternalProject_Add(boardsmm_tools
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/tools
    BINARY_DIR ${CMAKE_BINARY_DIR}/tools
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DBOARDSMM_VERSION=${BOARDSMM_VERSION}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${BOARDSMM_PACK})
endif()

# Linked from the build directory by relative paths: the image names its PDB by file name alone,
# and the PDB, the map and the GUID lld-link derives from the PDB's contents hold no path of
# this machine. The SMRAM-aware pool's interface stays whole in the image, though the load
# reaches the SMM pool through its own helper and releases the table directly: the image
# scenarios hold AllocateSmmPoolBuffer, IsSmramAddress and ReleasePoolBuffer to their rules on
# the image itself, and a later part of the module that takes or hands back a buffer has them.
set(BOARDSMM_LINK ${BOARDSMM_LLD_LINK}
    /nologo /nodefaultlib /subsystem:efi_boot_service_driver /entry:DriverImageEntry
    /dynamicbase /cetcompat /filealign:64 /opt:ref /opt:icf /merge:.rdata=.text
    /pdbaltpath:BoardSmm.pdb /pdbsourcepath:/BoardSmm/build
    /include:AllocateSmmPoolBuffer /include:IsSmramAddress /include:ReleasePoolBuffer
    /timestamp:0 /version:${PROJECT_VERSION})

# Each build target's image, map, PDB and debug file: RELEASE's in the build directory, DEBUG's
# in DEBUG/ under the same names. The debug file gdb reads: the objects with DWARF linked the
# same way (lld-link keeps DWARF it is given), so its code and data are the image's at the same
# RVAs, the DWARF sections after them; the packer then gives it the image's CodeView record,
# the one place the two links differ, and a symbol table from the map, which names the assembly
# functions too. Its own PDB, of no use, goes. DWARF's section names are longer than 8
# characters, as PE/COFF debug files have them (in the string table), which lld-link would warn of.
foreach(target RELEASE DEBUG)
  set(dir ${CMAKE_BINARY_DIR})
  set(up)
  if(target STREQUAL DEBUG)
    set(dir ${CMAKE_BINARY_DIR}/DEBUG)
    set(up ../)
  endif()
  set(BOARDSMM_EFI_${target} ${dir}/BoardSmm.efi)
  set(BOARDSMM_PDB_${target} ${dir}/BoardSmm.pdb)
  set(BOARDSMM_DEBUG_${target} ${dir}/BoardSmm.debug)
  set(objects)
  foreach(object IN LISTS BOARDSMM_OBJECTS_${target})
    list(APPEND objects ${up}${object})
  endforeach()
  set(dwarf_objects)
  foreach(object IN LISTS BOARDSMM_DWARF_OBJECTS_${target})
    list(APPEND dwarf_objects ${up}${object})
  endforeach()
  add_custom_command(
    OUTPUT ${dir}/BoardSmm.efi ${dir}/BoardSmm.map ${dir}/BoardSmm.pdb
    COMMAND ${BOARDSMM_LINK} /debug /pdb:BoardSmm.pdb /map:BoardSmm.map /out:BoardSmm.efi ${objects}
    WORKING_DIRECTORY ${dir}
    DEPENDS ${BOARDSMM_OBJECTS_${target}}
    COMMENT "Linking ${target} BoardSmm.efi")
  add_custom_command(
    OUTPUT ${dir}/BoardSmm.debug
    COMMAND ${BOARDSMM_LINK} /debug /pdb:BoardSmm.debug.pdb /out:BoardSmm.debug /ignore:longsections
      ${dwarf_objects}
    COMMAND ${CMAKE_COMMAND} -E rm BoardSmm.debug.pdb
    COMMAND ${BOARDSMM_PACK} BoardSmm.efi --twin BoardSmm.debug --map BoardSmm.map
    WORKING_DIRECTORY ${dir}
    DEPENDS ${BOARDSMM_DWARF_OBJECTS_${target}} ${dir}/BoardSmm.efi ${dir}/BoardSmm.map
            boardsmm_tools ${BOARDSMM_PACK}
    COMMENT "Linking ${target} BoardSmm.debug")
endforeach()
set(BOARDSMM_EFI ${BOARDSMM_EFI_RELEASE})

# What an integrator takes: the SMM firmware file of each target, and the package to copy into
# an EDK2 workspace (the INF, the DEC, the dependency expression, and each target's image and PDB
# in a folder named by the target, which the INF's binaries name).
set(BOARDSMM_FFS ${CMAKE_BINARY_DIR}/BoardSmm.ffs)
set(BOARDSMM_PACKAGE ${CMAKE_BINARY_DIR}/BoardSmmPkg)
set(BOARDSMM_PACKAGE_FILES ${BOARDSMM_PACKAGE}/BoardSmm.inf ${BOARDSMM_PACKAGE}/BoardSmmPkg.dec
    ${BOARDSMM_PACKAGE}/BoardSmm.dsc.inc ${BOARDSMM_PACKAGE}/BoardSmm.fdf.inc
    ${BOARDSMM_PACKAGE}/BoardSmmRules.fdf.inc
    ${BOARDSMM_PACKAGE}/BoardSmm.depex)
foreach(target RELEASE DEBUG)
  list(APPEND BOARDSMM_PACKAGE_FILES ${BOARDSMM_PACKAGE}/${target}/BoardSmm.efi
       ${BOARDSMM_PACKAGE}/${target}/BoardSmm.pdb)
endforeach()
add_custom_command(
  OUTPUT ${BOARDSMM_FFS} ${CMAKE_BINARY_DIR}/DEBUG/BoardSmm.ffs ${BOARDSMM_PACKAGE_FILES}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${BOARDSMM_PACKAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BOARDSMM_PACKAGE}/RELEASE ${BOARDSMM_PACKAGE}/DEBUG
  COMMAND ${BOARDSMM_PACK} ${BOARDSMM_EFI_RELEASE} --module-version ${BOARDSMM_VERSION}
          --ffs ${BOARDSMM_FFS} --depex ${BOARDSMM_PACKAGE}/BoardSmm.depex
          --inf ${BOARDSMM_PACKAGE}/BoardSmm.inf --map ${CMAKE_BINARY_DIR}/BoardSmm.map
          --debug-image ${BOARDSMM_EFI_DEBUG} --debug-map ${CMAKE_BINARY_DIR}/DEBUG/BoardSmm.map
          --dec ${BOARDSMM_PACKAGE}/BoardSmmPkg.dec
  COMMAND ${BOARDSMM_PACK} ${BOARDSMM_EFI_DEBUG} --module-version ${BOARDSMM_VERSION}
          --ffs ${CMAKE_BINARY_DIR}/DEBUG/BoardSmm.ffs
  COMMAND ${CMAKE_COMMAND} -E copy ${BOARDSMM_EFI_RELEASE} ${BOARDSMM_PDB_RELEASE}
          ${BOARDSMM_PACKAGE}/RELEASE
  COMMAND ${CMAKE_COMMAND} -E copy ${BOARDSMM_EFI_DEBUG} ${BOARDSMM_PDB_DEBUG}
          ${BOARDSMM_PACKAGE}/DEBUG
  DEPENDS ${BOARDSMM_EFI_RELEASE} ${BOARDSMM_PDB_RELEASE} ${BOARDSMM_EFI_DEBUG}
          ${CMAKE_BINARY_DIR}/BoardSmm.map ${CMAKE_BINARY_DIR}/DEBUG/BoardSmm.map
          ${BOARDSMM_PDB_DEBUG} boardsmm_tools ${BOARDSMM_PACK}
  COMMENT "Packing BoardSmm.ffs and BoardSmmPkg")
add_custom_target(boardsmm_image ALL DEPENDS ${BOARDSMM_FFS} ${BOARDSMM_DEBUG_RELEASE}
                  ${BOARDSMM_DEBUG_DEBUG})

# For the firmware tests: a companion SMM driver for each option, and a UEFI application that
# calls ExitBootServices, with BoardSmm packed once more with a dependency expression OVMF meets.
option(BOARDSMM_FIRMWARE_TESTS "Also build what the firmware tests put into OVMF" OFF)
if(BOARDSMM_FIRMWARE_TESTS)
  # The Generic platform gives clang no dependency-file flags: without them an edited header
  # would leave these binaries stale.
  set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
  set(BOARDSMM_COMPANION_GUID 1E13A126-70AB-473D-B88B-CC27E91417CA)
  function(boardsmm_test_binary NAME SUBSYSTEM ENTRY SOURCE)
    add_library(${NAME}_objects OBJECT ${SOURCE} entry/CompilerSupport.cpp)
    target_include_directories(${NAME}_objects PRIVATE ${PROJECT_SOURCE_DIR})
    set_target_properties(${NAME}_objects PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                          CXX_EXTENSIONS OFF)
    target_compile_options(${NAME}_objects PRIVATE ${BOARDSMM_FREESTANDING_FLAGS})
    target_compile_definitions(${NAME}_objects PRIVATE ${ARGN})
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/${NAME}.efi ${CMAKE_BINARY_DIR}/${NAME}.map
      COMMAND ${BOARDSMM_LLD_LINK} /nologo /nodefaultlib /subsystem:${SUBSYSTEM} /entry:${ENTRY}
        /dynamicbase /filealign:64 /opt:ref /merge:.rdata=.text /debug:none /timestamp:0
        /map:${CMAKE_BINARY_DIR}/${NAME}.map /out:${CMAKE_BINARY_DIR}/${NAME}.efi
        $<TARGET_OBJECTS:${NAME}_objects>
      DEPENDS ${NAME}_objects $<TARGET_OBJECTS:${NAME}_objects>
      COMMAND_EXPAND_LISTS
      COMMENT "Linking ${NAME}.efi")
  endfunction()
  set(BOARDSMM_FIRMWARE_FILES)
  foreach(option 0 1)
    boardsmm_test_binary(Companion${option} efi_boot_service_driver CompanionEntry
                         tests/firmware/Companion.cpp COMPANION_OPTION=${option})
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/Companion${option}.ffs
      COMMAND ${BOARDSMM_PACK} ${CMAKE_BINARY_DIR}/Companion${option}.efi
              --module-version ${BOARDSMM_VERSION} --ffs ${CMAKE_BINARY_DIR}/Companion${option}.ffs
              --requires none
              --name BoardSmmCompanion --guid ${BOARDSMM_COMPANION_GUID}
      DEPENDS ${CMAKE_BINARY_DIR}/Companion${option}.efi boardsmm_tools ${BOARDSMM_PACK})
    list(APPEND BOARDSMM_FIRMWARE_FILES ${CMAKE_BINARY_DIR}/Companion${option}.ffs)
  endforeach()
  # The companion with option 1 as a binary package, for EDK2's build of OVMF.
  set(BOARDSMM_TEST_PACKAGE ${CMAKE_BINARY_DIR}/BoardSmmTestPkg)
  set(BOARDSMM_TEST_PACKAGE_SOURCE ${PROJECT_SOURCE_DIR}/tests/firmware/BoardSmmTestPkg)
  configure_file(${BOARDSMM_TEST_PACKAGE_SOURCE}/BoardSmmCompanion.inf.in
                 ${BOARDSMM_TEST_PACKAGE}/BoardSmmCompanion.inf @ONLY)
  configure_file(${BOARDSMM_TEST_PACKAGE_SOURCE}/BoardSmmTestPkg.dec.in
                 ${BOARDSMM_TEST_PACKAGE}/BoardSmmTestPkg.dec @ONLY)
  add_custom_command(
    OUTPUT ${BOARDSMM_TEST_PACKAGE}/BoardSmmCompanion.efi ${BOARDSMM_TEST_PACKAGE}/BoardSmmCompanion.depex
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/Companion1.efi
            ${BOARDSMM_TEST_PACKAGE}/BoardSmmCompanion.efi
    COMMAND ${BOARDSMM_PACK} ${CMAKE_BINARY_DIR}/Companion1.efi --module-version ${BOARDSMM_VERSION}
            --ffs ${CMAKE_BINARY_DIR}/BoardSmmCompanion.ffs --requires none
            --depex ${BOARDSMM_TEST_PACKAGE}/BoardSmmCompanion.depex
    DEPENDS ${CMAKE_BINARY_DIR}/Companion1.efi boardsmm_tools ${BOARDSMM_PACK})
  list(APPEND BOARDSMM_FIRMWARE_FILES ${BOARDSMM_TEST_PACKAGE}/BoardSmmCompanion.efi)
  boardsmm_test_binary(ExitBootServicesApp efi_application AppEntry
                       tests/firmware/ExitBootServicesApp.cpp)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/BoardSmm-true.ffs ${CMAKE_BINARY_DIR}/DEBUG/BoardSmm-true.ffs
    COMMAND ${BOARDSMM_PACK} ${BOARDSMM_EFI_RELEASE} --module-version ${BOARDSMM_VERSION}
            --ffs ${CMAKE_BINARY_DIR}/BoardSmm-true.ffs --requires none
    COMMAND ${BOARDSMM_PACK} ${BOARDSMM_EFI_DEBUG} --module-version ${BOARDSMM_VERSION}
            --ffs ${CMAKE_BINARY_DIR}/DEBUG/BoardSmm-true.ffs --requires none
    DEPENDS ${BOARDSMM_EFI_RELEASE} ${BOARDSMM_EFI_DEBUG} boardsmm_tools ${BOARDSMM_PACK})
  add_custom_target(boardsmm_firmware_tests ALL DEPENDS ${BOARDSMM_FIRMWARE_FILES}
    ${CMAKE_BINARY_DIR}/ExitBootServicesApp.efi ${CMAKE_BINARY_DIR}/BoardSmm-true.ffs)
endif()
