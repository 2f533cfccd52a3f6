# Writes the manual page IN as HTML to OUT, for the Windows zip: by mandoc
# (TOOL=mandoc) or by groff's html device (TOOL=groff), each run with the
# program's path in PROGRAM. Neither names its output file itself, so the
# script takes its standard output.
if(TOOL STREQUAL "mandoc")
  set(args -T html)
else()
  set(args -mandoc -T html)
endif()
execute_process(COMMAND ${PROGRAM} ${args} ${IN} OUTPUT_FILE ${OUT}.new
  RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${OUT}.new)
  message(FATAL_ERROR "${PROGRAM} could not make ${OUT} from ${IN}")
endif()
file(RENAME ${OUT}.new ${OUT})
