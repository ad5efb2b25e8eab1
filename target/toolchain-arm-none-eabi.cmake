# Cross toolchain of the Wi-Fi chip: a Cortex-R4 without FPU, Debian's
# arm-none-eabi GCC, picolibc as C library (its formatted printing, floats
# included, works without a heap) and the libstdc++ built against it.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(ARM_GCC arm-none-eabi-gcc REQUIRED)
find_program(ARM_GXX arm-none-eabi-g++ REQUIRED)
set(CMAKE_C_COMPILER ${ARM_GCC})
set(CMAKE_CXX_COMPILER ${ARM_GXX})
set(CMAKE_ASM_COMPILER ${ARM_GCC})
foreach(tool size objdump nm readelf)
  string(TOUPPER ${tool} var)
  find_program(ARM_${var} arm-none-eabi-${tool} REQUIRED)
endforeach()

# The compiler checks only compile: an image needs the linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(TARGET_CPU_FLAGS "-mcpu=cortex-r4 -mthumb -mfloat-abi=soft")
# Sections per function and object, so the link drops what nothing reaches;
# the compiler's stack usage and call graph of every function for the
# worst-case stack check.
# (The compile flags also go to the link. The picolibc specs put the
# libstdc++ built against picolibc on the library path; the C++ variant of
# them would add crtbegin, which registers exception frames.)
set(TARGET_COMMON_FLAGS
    "${TARGET_CPU_FLAGS} -ffunction-sections -fdata-sections -fstack-usage -fcallgraph-info=su")
set(CMAKE_C_FLAGS_INIT "--specs=picolibc.specs ${TARGET_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT
    "--specs=picolibc.specs ${TARGET_COMMON_FLAGS} -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-Os")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
