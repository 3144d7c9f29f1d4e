# Writes OUTPUT = SETUP followed by a zip of the folder PAYLOAD (its top entries by name, so
# that no "./" part enters the names), executable by its owner only.
file(GLOB entries RELATIVE ${PAYLOAD} ${PAYLOAD}/*)
file(REMOVE ${OUTPUT}.zip ${OUTPUT}.tmp)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUTPUT}.zip --format=zip ${entries}
  WORKING_DIRECTORY ${PAYLOAD} RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "cannot zip ${PAYLOAD}")
endif()
execute_process(COMMAND cat ${SETUP} ${OUTPUT}.zip OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE joined)
if(NOT joined EQUAL 0)
  message(FATAL_ERROR "cannot write ${OUTPUT}")
endif()
file(REMOVE ${OUTPUT}.zip)
file(CHMOD ${OUTPUT}.tmp PERMISSIONS OWNER_READ OWNER_EXECUTE)
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
