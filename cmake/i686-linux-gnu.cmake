# Cross-builds for 32-bit x86 Linux (Debian's i386) with Debian's cross
# toolchain. An x86-64 kernel runs the programs itself: no emulator.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TAMBRO_CROSS_TRIPLET i686-linux-gnu)
set(TAMBRO_CROSS_MULTIARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
