# Refuses any open62541 but the 1.4 series: the gateway's TCP connection guard takes over parts of
# the stack's connection manager and relies on how 1.4 manages connections (see
# rvx-lib/src/TcpConnectionGuard.cpp). Included by the build, or run alone with
# cmake -DOPEN62541_INCLUDE_DIR=<folder holding open62541/config.h> -P Open62541Version.cmake

set(RVX_OPEN62541_SERIES "1.4")

function(rvx_check_open62541_version include_dir)
  set(header "${include_dir}/open62541/config.h")
  if(NOT EXISTS "${header}")
    message(FATAL_ERROR "open62541: ${header} not found; this gateway was written for open62541 ${RVX_OPEN62541_SERIES}.")
  endif()
  file(STRINGS "${header}" lines REGEX "^#define UA_OPEN62541_VER_(MAJOR|MINOR|PATCH) ")
  foreach(part MAJOR MINOR PATCH)
    set(${part} "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define UA_OPEN62541_VER_${part} +([0-9]+)")
        set(${part} "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  set(found "${MAJOR}.${MINOR}.${PATCH}")
  if(NOT "${MAJOR}.${MINOR}" STREQUAL RVX_OPEN62541_SERIES)
    message(FATAL_ERROR "open62541 ${found} found (${header}), but this gateway was written for open62541 "
                        "${RVX_OPEN62541_SERIES}: its TCP connection guard relies on how that series manages "
                        "connections. Build against open62541 ${RVX_OPEN62541_SERIES}.")
  endif()
  message(STATUS "open62541 ${found}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  rvx_check_open62541_version("${OPEN62541_INCLUDE_DIR}")
endif()
