# Test of the open62541 version check: headers of other versions are refused with a message naming
# the series the gateway was written for; any 1.4 release passes. Run with
# cmake -DWORK_DIR=<scratch folder> -P Open62541VersionTest.cmake

set(check "${CMAKE_CURRENT_LIST_DIR}/Open62541Version.cmake")
set(cases "1.4.0:pass" "1.4.11:pass" "1.3.15:fail" "1.5.0:fail" "2.4.0:fail" "1.40.0:fail")
foreach(case IN LISTS cases)
  string(REPLACE ":" ";" fields "${case}")
  list(GET fields 0 version)
  list(GET fields 1 expected)
  string(REPLACE "." ";" parts "${version}")
  list(GET parts 0 major)
  list(GET parts 1 minor)
  list(GET parts 2 patch)
  set(include_dir "${WORK_DIR}/${version}")
  file(WRITE "${include_dir}/open62541/config.h"
       "#define UA_OPEN62541_VER_MAJOR ${major}\n#define UA_OPEN62541_VER_MINOR ${minor}\n"
       "#define UA_OPEN62541_VER_PATCH ${patch}\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DOPEN62541_INCLUDE_DIR=${include_dir}" -P "${check}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "pass" AND NOT result EQUAL 0)
    message(FATAL_ERROR "open62541 ${version} refused:\n${output}")
  endif()
  if(expected STREQUAL "fail")
    if(result EQUAL 0)
      message(FATAL_ERROR "open62541 ${version} accepted")
    endif()
    string(REGEX REPLACE "[ \n]+" " " output "${output}")
    if(NOT output MATCHES "open62541 ${version} found .* written for open62541 1.4")
      message(FATAL_ERROR "open62541 ${version}: the message does not name both versions:\n${output}")
    endif()
  endif()
endforeach()
