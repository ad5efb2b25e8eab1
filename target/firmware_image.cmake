# add_firmware_image(NAME OBJECTS...): links a firmware image for the chip
# from object files, with the map file the footprint report reads, and fails
# the build when the image reaches what firmware must not use.
set(TARGET_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(REPO_ROOT ${TARGET_DIR} DIRECTORY)

# A reference to one of these functions fails the link, naming the caller:
# the heap, exception throwing and catching, unwinding. tools/footprint then
# checks the linked image for the rest (RTTI, personality routines).
set(FORBIDDEN_FUNCTIONS
    malloc calloc realloc free aligned_alloc memalign posix_memalign
    valloc pvalloc reallocarray strdup strndup
    _Znwj _Znaj _ZnwjRKSt9nothrow_t _ZnajRKSt9nothrow_t
    _ZnwjSt11align_val_t _ZnajSt11align_val_t
    _ZdlPv _ZdaPv _ZdlPvj _ZdaPvj _ZdlPvSt11align_val_t _ZdaPvSt11align_val_t
    _ZdlPvjSt11align_val_t _ZdaPvjSt11align_val_t
    __cxa_allocate_exception __cxa_throw __cxa_begin_catch __cxa_end_catch
    __cxa_rethrow __gxx_personality_v0 _Unwind_Resume _Unwind_RaiseException
    __aeabi_unwind_cpp_pr0 __aeabi_unwind_cpp_pr1 __aeabi_unwind_cpp_pr2
    __cxa_guard_acquire)

function(add_firmware_image name)
  list(TRANSFORM FORBIDDEN_FUNCTIONS PREPEND "-Wl,--wrap=" OUTPUT_VARIABLE wrap_flags)
  set(elf ${name}.elf)
  add_executable(${elf} ${ARGN})
  set_target_properties(${elf} PROPERTIES LINKER_LANGUAGE CXX
    LINK_DEPENDS ${TARGET_DIR}/image.ld)
  target_link_options(${elf} PRIVATE -T${TARGET_DIR}/image.ld
    -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map -Wl,--cref
    -Wl,--no-warn-rwx-segments ${wrap_flags})
  add_custom_command(TARGET ${elf} POST_BUILD
    COMMAND /usr/bin/python3 ${REPO_ROOT}/tools/footprint check $<TARGET_FILE:${elf}>
    COMMENT "Checking ${name} for heap, exception and RTTI machinery")
  # The raw image the boot loader runs (an OTA2 image's application
  # component): the loaded sections as they lie in the code region.
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "arm-none-eabi-objcopy is missing (binutils-arm-none-eabi)")
  endif()
  add_custom_command(TARGET ${elf} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${elf}> ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin
    BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin
    COMMENT "Writing ${name}.bin")
endfunction()
