# cmake -DGZIP=... -DINPUT=... -DOUTPUT=... -P gzip.cmake
# OUTPUT is INPUT compressed with gzip -9n: the most compression, and no name
# or time stamp inside, so the same input gives the same bytes.
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
execute_process(COMMAND ${GZIP} -9n -c ${INPUT} OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${GZIP} -9n ${INPUT} exited ${rc}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
