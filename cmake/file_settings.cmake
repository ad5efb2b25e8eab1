# check_file_settings(): every file-valued build setting of the images (cache
# entries named SENSOR_*, MSP_*, EXTRACTOR_* of type FILEPATH or ending in
# _FILE or _PEM) names a file that is there. A missing one stops the
# configuration with the setting's name and the reason, instead of a build
# step failing on it later. A setting listed in the global property
# OPTIONAL_FILE_SETTINGS may also be empty (for "none").
function(check_file_settings)
  get_cmake_property(vars CACHE_VARIABLES)
  get_property(optional GLOBAL PROPERTY OPTIONAL_FILE_SETTINGS)
  foreach(var ${vars})
    if(NOT var MATCHES "^(SENSOR|MSP|EXTRACTOR)_")
      continue()
    endif()
    # A setting given as -DNAME:STRING=... keeps that type: the names say
    # which ones are files as well.
    get_property(type CACHE ${var} PROPERTY TYPE)
    if(NOT type STREQUAL "FILEPATH" AND NOT var MATCHES "_(FILE|PEM)$")
      continue()
    endif()
    set(path "${${var}}")
    if(path STREQUAL "" AND var IN_LIST optional)
      continue()
    elseif(path STREQUAL "")
      message(FATAL_ERROR "${var} is empty: it names a file")
    elseif(IS_DIRECTORY "${path}")
      message(FATAL_ERROR "${var}: ${path} is a directory, not a file")
    elseif(NOT EXISTS "${path}")
      message(FATAL_ERROR "${var}: no such file ${path}")
    endif()
  endforeach()
endfunction()
