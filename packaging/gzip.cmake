# cmake -DGZIP=... -DINPUT=... -DOUTPUT=... -P gzip.cmake
# Compresses INPUT into OUTPUT at the best ratio, with no name or time stored, so that the same
# file always gives the same bytes (as Debian wants manual pages and changelogs).
execute_process(COMMAND "${GZIP}" -9n -c "${INPUT}" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "gzip failed on ${INPUT}: ${status}")
endif()
