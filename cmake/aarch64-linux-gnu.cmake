# Cross-builds for 64-bit ARM Linux (Debian's arm64) with Debian's cross
# toolchain; the programs run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAMBRO_CROSS_TRIPLET aarch64-linux-gnu)
set(TAMBRO_CROSS_MULTIARCH aarch64-linux-gnu)
set(TAMBRO_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
