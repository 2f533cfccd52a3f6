# Writes the manual page IN as HTML to OUT, for the Windows zip: by mandoc
# (TOOL=mandoc) or by groff's html device (TOOL=groff), each run with the
# program's path in PROGRAM. The page is the Windows one: the register
# "windows" is set ahead of it, so that its ".if r windows" blocks are
# kept and its ".if !r windows" ones dropped. Neither tool names its
# output file itself, so the script takes its standard output.
if(TOOL STREQUAL "mandoc")
  set(args -T html)
else()
  set(args -mandoc -T html)
endif()
file(READ ${IN} page)
file(WRITE ${OUT}.1 ".nr windows 1\n${page}")
execute_process(COMMAND ${PROGRAM} ${args} ${OUT}.1 OUTPUT_FILE ${OUT}.new
  RESULT_VARIABLE failed)
file(REMOVE ${OUT}.1)
if(failed)
  file(REMOVE ${OUT}.new)
  message(FATAL_ERROR "${PROGRAM} could not make ${OUT} from ${IN}")
endif()
file(RENAME ${OUT}.new ${OUT})
