# Toolchain for the image: clang++ for the x86-64 UEFI target (MS x64 convention), freestanding.
# The link is a custom lld-link step, so CMake only ever compiles here.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_ASM_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
find_program(BOARDSMM_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
