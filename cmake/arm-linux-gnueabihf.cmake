# Cross-builds for 32-bit ARM Linux with hardware floating point (Debian's
# armhf) with Debian's cross toolchain; the programs run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TAMBRO_CROSS_TRIPLET arm-linux-gnueabihf)
set(TAMBRO_CROSS_MULTIARCH arm-linux-gnueabihf)
set(TAMBRO_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes on every std::vector that its parameter passing changed in GCC
# 7.1; the whole program is built by one compiler, so it changes nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
