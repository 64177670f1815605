# Writes the manual page ozk-sync.1 with help2man from the program's --help and --version,
# with the help of each command as a section of its own.
#
# cmake -DHELP2MAN=.. -DPROGRAM=.. -DOUTPUT=.. -P man_page.cmake

set(include_file ${OUTPUT}.include)
set(sections "[COMMANDS]\n")
foreach(command pull status recover reset)
  execute_process(COMMAND ${PROGRAM} ${command} --help OUTPUT_VARIABLE help
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${command} --help failed (${result})")
  endif()
  # roff: backslashes are escapes, and a line that starts with "." or "'" is a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND sections ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${include_file} "${sections}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --include=${include_file}
          "--name=keep a git working copy up to date with a branch of origin"
          --output=${OUTPUT} ${PROGRAM}
  RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed (${result}): ${error}")
endif()
