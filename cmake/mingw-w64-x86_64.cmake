# Cross-builds for 64-bit Windows with mingw-w64's POSIX-threads variant,
# which std::thread needs. The -posix names are called directly: the plain
# ones follow the alternatives system and may point to the win32 variant.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAMBRO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAMBRO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMBRO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMBRO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAMBRO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the Windows programs under Wine.
find_program(TAMBRO_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TAMBRO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAMBRO_WINE64})
endif()
