# The unit programs of an image for the emulated core (included by
# target/image/CMakeLists.txt once the image is defined): tests/target/units/
# <image>/*.cpp with the runner (unit.cpp), linked with the image's firmware
# objects, its do-nothing backend and its libraries as the image has them,
# into <image>-units.elf. A file X_ram.cpp there takes the place of the
# backend's X_null.cpp (the extractor's storage over a flash held in RAM).
# tools/target-units runs the program; the tests are in tests/CMakeLists.txt.
set(UNIT_DIR ${REPO_ROOT}/tests/target/units)
if(IS_DIRECTORY ${UNIT_DIR}/${IMAGE})
  file(GLOB unit_sources CONFIGURE_DEPENDS ${UNIT_DIR}/${IMAGE}/*.cpp)
  file(GLOB unit_backend CONFIGURE_DEPENDS ${TARGET_DIR}/${IMAGE}/*.cpp)
  foreach(source ${unit_sources})
    get_filename_component(name ${source} NAME)
    if(name MATCHES "^(.*)_ram\\.cpp$")
      list(REMOVE_ITEM unit_backend ${TARGET_DIR}/${IMAGE}/${CMAKE_MATCH_1}_null.cpp)
    endif()
  endforeach()
  set(units ${IMAGE}-units)
  add_firmware_image(${units} ${unit_sources} ${UNIT_DIR}/unit.cpp ${unit_backend})
  get_target_property(image_libraries ${IMAGE}.elf LINK_LIBRARIES)
  if(NOT image_libraries)
    set(image_libraries "")
  endif()
  target_link_libraries(${units}.elf PRIVATE ${IMAGE_LIBRARY} ${image_libraries}
                        ${FIRMWARE_MBEDTLS}_headers ${FIRMWARE_LWIP}_headers ${FIRMWARE_JSMN})
  target_include_directories(${units}.elf PRIVATE ${REPO_ROOT}/${IMAGE} ${REPO_ROOT}/tests
                             ${UNIT_DIR} ${UNIT_DIR}/${IMAGE})
  target_compile_options(${units}.elf PRIVATE ${FIRMWARE_CXX_FLAGS})
  # The emulated core's 16 MiB of RAM from address 0: 1 MiB of code, the rest
  # for data (the extractor's 8 MiB flash) and a start-up stack that holds
  # the cases.
  target_link_options(${units}.elf PRIVATE -Wl,--defsym=__code_size=0x100000
    -Wl,--defsym=__ram_origin=0x100000 -Wl,--defsym=__ram_size=0xF00000
    -Wl,--defsym=__startup_stack_size=0x10000)
endif()
