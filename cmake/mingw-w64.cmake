# What both Windows toolchain files share: they set TAMBRO_MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR, then include this. mingw-w64's POSIX-threads
# variant, which std::thread needs; the -posix names are called directly:
# the plain ones follow the alternatives system and may point to the win32
# variant.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TAMBRO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMBRO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMBRO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAMBRO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the Windows programs under Wine: its 64-bit loader runs 32-bit
# programs too, in its WoW64 mode, given Wine's 32-bit Windows DLLs
# (tools/wine-wow64).
find_program(TAMBRO_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TAMBRO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAMBRO_WINE64})
endif()
