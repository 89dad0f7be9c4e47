# What the toolchain files for Debian's Linux cross toolchains share. Each
# sets TAMBRO_CROSS_TRIPLET (the compilers' prefix), TAMBRO_CROSS_MULTIARCH
# (the folder under /usr/lib that holds that CPU's libraries) and, for a CPU
# this machine cannot run, TAMBRO_CROSS_QEMU (the qemu-user program that runs
# it), then includes this file.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${TAMBRO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAMBRO_CROSS_TRIPLET}-g++)
# The libraries live beside the host's in multiarch folders, not under a
# sysroot: the compilers look there themselves, and CMake's find_ calls look
# under lib/${CMAKE_LIBRARY_ARCHITECTURE}, which a cross compiler does not
# tell CMake by itself.
set(CMAKE_LIBRARY_ARCHITECTURE ${TAMBRO_CROSS_MULTIARCH})
# The triplet's pkg-config reads that CPU's .pc files only.
set(PKG_CONFIG_EXECUTABLE ${TAMBRO_CROSS_MULTIARCH}-pkg-config)

# Programs of the target CPU run under qemu-user, named here rather than
# registered with the kernel: CTest prefixes every test program with it, and
# the tests that start programs themselves take it from the build.
if(TAMBRO_CROSS_QEMU)
  find_program(TAMBRO_CROSS_EMULATOR ${TAMBRO_CROSS_QEMU} REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAMBRO_CROSS_EMULATOR})
endif()
