# mbedTLS and lwIP as the firmware links them, built from their Debian
# source packages with the configuration headers of this folder, for the
# chip (target/) and for the host build of the firmware alike.
#
#   fetch_library_sources()
#       Top-level configure: fetches the pinned source packages into
#       LIBRARY_SOURCES_DIR (tools/debian-source; reused when present) and
#       sets MBEDTLS_SOURCE_DIR and LWIP_SOURCE_DIR. Stops the configuration
#       with one line when they cannot be fetched.
#   add_mbedtls_library(NAME [TLS_CLIENT] [TLS_SERVER] [RENAMED PREFIX])
#       A static library NAME of mbedTLS with libs/mbedtls_config.h, and
#       NAME_headers, the library's headers and configuration for the code
#       that calls it (apart, so that a program can link the library without
#       its headers reaching the program's own objects). TLS_CLIENT adds the
#       platform's TLS client (LIBS_TLS_CLIENT); TLS_SERVER adds to it a TLS
#       server with tickets and a session cache (LIBS_TLS_SERVER), for the
#       program that measures the client's handshake. RENAMED gives every symbol
#       of the library, for its users too, the prefix PREFIX, so that it can
#       share a program with another mbedTLS (the host's).
#   add_lwip_library(NAME [TLS_CLIENT MBEDTLS_LIBRARY])
#       A static library NAME of lwIP with libs/lwip/lwipopts.h and its
#       NAME_headers: what the images call, or with TLS_CLIENT the raw-API
#       IPv4 stack with the TLS layer over TCP, on MBEDTLS_LIBRARY.
#
# The target build names them target_mbedtls and target_lwip (built once
# per build tree, target/libraries); the host build's copy of the
# firmware's mbedTLS is firmware_mbedtls.
set(LIBS_DIR ${CMAKE_CURRENT_LIST_DIR})

# The pinned source packages: name, version, SHA-256 of the .dsc file (which
# holds the checksums of the rest).
set(MBEDTLS_PACKAGE mbedtls 2.28.3-1
    a8bf91b5ffb40654efb0ebe0c962ac1e87b8eed5e104880982eaa70dd4bb33e3)
set(LWIP_PACKAGE lwip 2.1.3+dfsg1-2
    8d8f944db8e6d542fc2d6f01559078fb1b5dda71651c67ee5fa3571ed1342c50)

# Where the source packages are fetched and unpacked (a tree that has them
# already is used as it is), and the apt sources list to fetch them from
# (empty: deb-src lines made from the machine's own apt sources).
set(LIBRARY_SOURCES_DIR ${CMAKE_BINARY_DIR}/third_party CACHE PATH
    "folder of the fetched and unpacked Debian source packages of mbedTLS and lwIP")
set(LIBRARY_APT_SOURCES "" CACHE FILEPATH
    "apt sources list (deb-src lines) to fetch them from; empty: made from the machine's")

function(fetch_library_sources)
  set(dest ${LIBRARY_SOURCES_DIR})
  set(sources_arg "")
  if(LIBRARY_APT_SOURCES)
    set(sources_arg --sources ${LIBRARY_APT_SOURCES})
  endif()
  foreach(var MBEDTLS LWIP)
    list(GET ${var}_PACKAGE 0 name)
    list(GET ${var}_PACKAGE 1 version)
    list(GET ${var}_PACKAGE 2 sha)
    set(tree ${dest}/${name}-${version})
    if(NOT EXISTS ${dest}/${name}-${version}.stamp OR NOT IS_DIRECTORY ${tree})
      message(STATUS "Fetching the Debian source package ${name} ${version}")
    endif()
    execute_process(
      COMMAND /usr/bin/python3 ${LIBS_DIR}/../tools/debian-source ${name} ${version}
              --dsc-sha256 ${sha} --dest ${dest} ${sources_arg}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      # One line: what is missing and why.
      message(FATAL_ERROR "${err}")
    endif()
    set(${var}_SOURCE_DIR ${out} CACHE INTERNAL "unpacked ${name} ${version}")
  endforeach()
endfunction()

function(require_library_sources)
  if(NOT IS_DIRECTORY "${MBEDTLS_SOURCE_DIR}" OR NOT IS_DIRECTORY "${LWIP_SOURCE_DIR}")
    message(FATAL_ERROR "configure with -DMBEDTLS_SOURCE_DIR=... -DLWIP_SOURCE_DIR=... "
                        "(fetch_library_sources() sets them)")
  endif()
endfunction()

# The names the library defines or declares, for RENAMED: every identifier
# mbedtls_... followed by "(" (and every mbedtls_..._info object and constant
# table) in its
# headers and sources that none of them
# defines as a macro, and the allocation functions. Renaming more than the
# symbols is harmless: the same header renames them for the library and its
# users.
function(write_mbedtls_renames prefix out)
  file(GLOB files ${MBEDTLS_SOURCE_DIR}/include/mbedtls/*.h ${MBEDTLS_SOURCE_DIR}/library/*.c
                  ${MBEDTLS_SOURCE_DIR}/library/*.h)
  set(names "")
  set(macros "")
  foreach(file ${files})
    file(READ ${file} text)
    string(REGEX MATCHALL "mbedtls_[a-z0-9_]+[ \t]*\\(" found "${text}")
    list(APPEND names ${found})
    # Objects the library defines (the message digests' descriptions).
    string(REGEX MATCHALL "mbedtls_[a-z0-9_]+_info[ \t]*[=;]" objects "${text}")
    list(TRANSFORM objects REPLACE "[ \t]*[=;]$" "(")
    list(APPEND names ${objects})
    # and the library's tables of a type of its own (the certificate
    # profiles, the ciphers' descriptions).
    string(REGEX MATCHALL "\n(const )?mbedtls_[a-z0-9_]+[ \t]+mbedtls_[a-z0-9_]+(\\[[A-Z_]*\\])?[ \t]*="
           tables "${text}")
    list(TRANSFORM tables REPLACE "^\n(const )?mbedtls_[a-z0-9_]+[ \t]+" "")
    list(TRANSFORM tables REPLACE "(\\[[A-Z_]*\\])?[ \t]*=$" "(")
    list(APPEND names ${tables})
    string(REGEX MATCHALL "#[ \t]*define[ \t]+mbedtls_[a-z0-9_]+" defined "${text}")
    list(APPEND macros ${defined})
  endforeach()
  list(TRANSFORM names REPLACE "[ \t]*\\($" "")
  list(TRANSFORM macros REPLACE "^#[ \t]*define[ \t]+" "")
  list(REMOVE_DUPLICATES names)
  list(REMOVE_ITEM names ${macros})
  # Macros in other configurations, functions in ours (MBEDTLS_PLATFORM_MEMORY
  # without a macro of its own).
  list(APPEND names mbedtls_calloc mbedtls_free)
  # An array of plain ints (cipher_wrap.c).
  list(APPEND names mbedtls_cipher_supported)
  list(SORT names)
  set(text "/* Generated by libs/libraries.cmake: the firmware's copy of mbedTLS. */\n")
  foreach(name ${names})
    string(APPEND text "#define ${name} ${prefix}${name}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
endfunction()

# The library files the images use, and what the TLS client adds (the rest
# of the library is never compiled).
set(MBEDTLS_CRYPTO_SOURCES aes asn1parse asn1write base64 bignum constant_time ecdsa ecp md
    ecp_curves memory_buffer_alloc platform platform_util sha256)
set(MBEDTLS_TLS_SOURCES cipher cipher_wrap ctr_drbg ecdh entropy entropy_poll gcm oid pem pk
    pk_wrap pkparse rsa rsa_internal sha512 ssl_ciphersuites ssl_cli ssl_msg ssl_tls x509
    x509_crt)
set(MBEDTLS_TLS_SERVER_SOURCES ssl_cache ssl_srv ssl_ticket)

function(add_mbedtls_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TLS_CLIENT;TLS_SERVER" "RENAMED" "")
  require_library_sources()
  set(files ${MBEDTLS_CRYPTO_SOURCES})
  if(arg_TLS_CLIENT OR arg_TLS_SERVER)
    list(APPEND files ${MBEDTLS_TLS_SOURCES})
  endif()
  if(arg_TLS_SERVER)
    list(APPEND files ${MBEDTLS_TLS_SERVER_SOURCES})
  endif()
  list(TRANSFORM files PREPEND "${MBEDTLS_SOURCE_DIR}/library/" OUTPUT_VARIABLE sources)
  list(TRANSFORM sources APPEND ".c")
  add_library(${name}_headers INTERFACE)
  target_include_directories(${name}_headers SYSTEM INTERFACE ${MBEDTLS_SOURCE_DIR}/include
                             ${LIBS_DIR})
  target_compile_definitions(${name}_headers INTERFACE "MBEDTLS_CONFIG_FILE=\"mbedtls_config.h\"")
  if(arg_TLS_CLIENT OR arg_TLS_SERVER)
    target_compile_definitions(${name}_headers INTERFACE LIBS_TLS_CLIENT)
  endif()
  if(arg_TLS_SERVER)
    target_compile_definitions(${name}_headers INTERFACE LIBS_TLS_SERVER)
  endif()
  if(arg_RENAMED)
    set(renames ${CMAKE_CURRENT_BINARY_DIR}/${name}_renames.h)
    write_mbedtls_renames(${arg_RENAMED} ${renames})
    target_compile_definitions(${name}_headers INTERFACE "LIBS_MBEDTLS_RENAMES=\"${renames}\"")
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PRIVATE ${name}_headers)
  # The library's own code, compiled as its makers do (C99, no warnings of
  # ours); -Os on the chip comes from the build type.
  set_target_properties(${name} PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
  target_compile_options(${name} PRIVATE -w)
endfunction()

# lwIP: what the images call (address formatting), and the whole raw-API
# stack for the TLS client's probe.
set(LWIP_IMAGE_SOURCES core/def.c core/ipv4/ip4_addr.c)
set(LWIP_STACK_SOURCES core/altcp.c core/altcp_alloc.c core/altcp_tcp.c core/def.c core/dns.c
    core/inet_chksum.c core/init.c core/ip.c core/mem.c core/memp.c core/netif.c core/pbuf.c
    core/tcp.c core/tcp_in.c core/tcp_out.c core/timeouts.c core/udp.c
    core/ipv4/dhcp.c core/ipv4/etharp.c core/ipv4/icmp.c core/ipv4/ip4.c core/ipv4/ip4_addr.c
    core/ipv4/ip4_frag.c netif/ethernet.c
    apps/altcp_tls/altcp_tls_mbedtls.c apps/altcp_tls/altcp_tls_mbedtls_mem.c)

function(add_lwip_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TLS_CLIENT" "")
  require_library_sources()
  if(arg_TLS_CLIENT)
    set(files ${LWIP_STACK_SOURCES})
  else()
    set(files ${LWIP_IMAGE_SOURCES})
  endif()
  list(TRANSFORM files PREPEND "${LWIP_SOURCE_DIR}/src/" OUTPUT_VARIABLE sources)
  add_library(${name}_headers INTERFACE)
  target_include_directories(${name}_headers SYSTEM INTERFACE ${LWIP_SOURCE_DIR}/src/include
                             ${LIBS_DIR}/lwip)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PRIVATE ${name}_headers)
  if(arg_TLS_CLIENT)
    target_compile_definitions(${name}_headers INTERFACE LIBS_TLS_CLIENT)
    target_link_libraries(${name} PRIVATE ${arg_TLS_CLIENT}_headers)
    target_link_libraries(${name} INTERFACE ${arg_TLS_CLIENT})
  endif()
  set_target_properties(${name} PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
  target_compile_options(${name} PRIVATE -w)
endfunction()
