# Headers of the third-party libraries the firmware calls (mbedTLS, lwIP, and
# jsmn, which is only a header),
# taken from their Debian packages. Only the libraries' own header folders
# are put on the target's include path (a copy in the build tree for
# mbedTLS, whose headers sit among the host's C library headers), so no
# host C library header can reach a target object. The functions themselves
# are the platform's on the chip; target/stubs/ stands in for them.
# MBEDTLS_INCLUDE_DIR, LWIP_INCLUDE_DIR and JSMN_INCLUDE_DIR come from the
# host configuration (target/CMakeLists.txt).
if(NOT MBEDTLS_INCLUDE_DIR OR NOT LWIP_INCLUDE_DIR OR NOT JSMN_INCLUDE_DIR)
  message(FATAL_ERROR "configure with -DMBEDTLS_INCLUDE_DIR=... -DLWIP_INCLUDE_DIR=... "
                      "-DJSMN_INCLUDE_DIR=...")
endif()

set(third_party_include ${CMAKE_BINARY_DIR}/third_party_include)
foreach(dir mbedtls psa)
  if(EXISTS ${MBEDTLS_INCLUDE_DIR}/${dir})
    file(COPY ${MBEDTLS_INCLUDE_DIR}/${dir} DESTINATION ${third_party_include})
  endif()
endforeach()

file(COPY ${JSMN_INCLUDE_DIR}/jsmn.h DESTINATION ${third_party_include})

add_library(target_third_party_headers INTERFACE)
target_include_directories(target_third_party_headers SYSTEM INTERFACE
  ${third_party_include} ${LWIP_INCLUDE_DIR})
