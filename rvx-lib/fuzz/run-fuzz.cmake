# Builds a libFuzzer target with clang in a tree of its own (WORK_DIR/tree) and runs it for
# SECONDS seconds. A fault leaves its input in WORK_DIR as crash-*, oom-* or timeout-*.
# Inputs: SOURCE_DIR WORK_DIR GENERATOR CC CXX TARGET SEEDS DICTIONARY SECONDS

file(MAKE_DIRECTORY ${WORK_DIR})

# The compiler may be there without its fuzzing runtime.
file(WRITE ${WORK_DIR}/probe.cpp
  "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n")
execute_process(
  COMMAND ${CXX} -fsanitize=fuzzer,address,undefined ${WORK_DIR}/probe.cpp -o ${WORK_DIR}/probe
  RESULT_VARIABLE probe OUTPUT_QUIET ERROR_QUIET)
if(NOT probe EQUAL 0)
  message("fuzzing skipped: ${CXX} cannot link a libFuzzer target (is libclang-rt-dev installed?)")
  return()
endif()

set(tree ${WORK_DIR}/tree)
if(NOT EXISTS ${tree}/CMakeCache.txt)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Fuzz -DRVX_FUZZ=ON
    COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
endif()
# Few jobs: the other tests run alongside.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} --target ${TARGET} --parallel 4
  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)

# New inputs go to the first folder, so the seeds in the sources stay as they are. One short
# entry may stand for 65535 variables with long names, so inputs are kept short and a single
# input may take many seconds under the sanitizers before it counts as hanging.
set(corpus ${WORK_DIR}/${TARGET}-corpus)
file(MAKE_DIRECTORY ${corpus})
execute_process(
  COMMAND ${tree}/rvx-lib/fuzz/${TARGET}
    -max_total_time=${SECONDS} -max_len=256 -timeout=120 -rss_limit_mb=3072
    -dict=${DICTIONARY} -artifact_prefix=${WORK_DIR}/ -print_final_stats=1
    ${corpus} ${SEEDS}
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE fuzz)
if(NOT fuzz EQUAL 0)
  message(FATAL_ERROR "${TARGET} found a fault (exit ${fuzz}); its input is in ${WORK_DIR}")
endif()
