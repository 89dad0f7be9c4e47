# Prints the emulator that a toolchain file names for its CPU's programs
# (nothing when this machine runs them itself), for scripts that start those
# programs outside CTest:
#   cmake -DTOOLCHAIN=cmake/aarch64-linux-gnu.cmake -P cmake/emulator.cmake
if(TOOLCHAIN)
  include(${TOOLCHAIN})
endif()
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${emulator}")
