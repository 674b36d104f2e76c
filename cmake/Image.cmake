# The PE32+ SMM driver: freestanding objects linked by lld-link into BoardSmm.efi.
# Sections stay 4 KiB aligned (the x64 default), so the SMM core can protect code and data apart.
# The Generic platform gives clang no dependency-file flags: without them an edited header would
# leave the image stale.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_DEPFILE_FLAGS_ASM "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")

add_library(boardsmm_objects OBJECT ${MODULE_SOURCES} framework/CompilerSupport.cpp)
target_include_directories(boardsmm_objects PRIVATE ${PROJECT_SOURCE_DIR})
# The hardware helpers become single instructions; the host build links the simulated bus instead.
target_compile_definitions(boardsmm_objects PRIVATE BOARDSMM_HARDWARE_INSTRUCTIONS)
set_target_properties(boardsmm_objects PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                      CXX_EXTENSIONS OFF)
target_compile_options(boardsmm_objects PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:-ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -mno-stack-arg-probe -fno-builtin -ffunction-sections -fdata-sections
    -Os -Wall -Wextra -Werror>)

set(BOARDSMM_EFI ${CMAKE_BINARY_DIR}/BoardSmm.efi)
set(BOARDSMM_MAP ${CMAKE_BINARY_DIR}/BoardSmm.map)
add_custom_command(
  OUTPUT ${BOARDSMM_EFI} ${BOARDSMM_MAP}
  COMMAND ${BOARDSMM_LLD_LINK}
    /nologo /nodefaultlib /subsystem:efi_boot_service_driver /entry:DriverImageEntry
    /dynamicbase /filealign:64 /opt:ref /opt:icf /merge:.rdata=.text
    /debug:none /timestamp:0 /map:${BOARDSMM_MAP} /out:${BOARDSMM_EFI}
    $<TARGET_OBJECTS:boardsmm_objects>
  DEPENDS boardsmm_objects $<TARGET_OBJECTS:boardsmm_objects>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking BoardSmm.efi")
add_custom_target(boardsmm_image ALL DEPENDS ${BOARDSMM_EFI})
