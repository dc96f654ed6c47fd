# cmake -DPROGRAM=... -DSUBCOMMANDS="a;b" -DOUTPUT=... [-DFOOTER=TEXT] -P man-subcommands.cmake
# Writes a help2man include file with a SUBCOMMANDS section: each
# subcommand's --help, kept as it is laid out, without the footer it shares
# with the whole program's (from the line starting with FOOTER).
set(text "[SUBCOMMANDS]\n")
foreach(sub ${SUBCOMMANDS})
  execute_process(COMMAND ${PROGRAM} ${sub} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${sub} --help exited ${rc}")
  endif()
  if(FOOTER)
    string(FIND "${help}" "\n${FOOTER}" footer)
    if(footer GREATER 0)
      math(EXPR footer "${footer} + 1")
      string(SUBSTRING "${help}" 0 ${footer} help)
    endif()
  endif()
  string(REGEX REPLACE "\n+$" "\n" help "${help}")
  # roff: a backslash is an escape, a leading dot or quote a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS ${sub}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
