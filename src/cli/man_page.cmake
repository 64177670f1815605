# Writes the manual page ozk-sync.1 with help2man from the program's --help and --version,
# with the help of each command as a section of its own.
#
# cmake -DHELP2MAN=.. -DPROGRAM=.. -DEXTRA=.. -DOUTPUT=.. -P man_page.cmake
#
# EXTRA is a help2man include file of the sections that no --help holds (EXAMPLES, SEE ALSO).

function(run_help output_variable)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed (${result})")
  endif()
  set(${output_variable} "${help}" PARENT_SCOPE)
endfunction()

# The commands as the program's help lists them: each at the start of a line of the
# "Commands:" section, two spaces in (the lines that continue a summary are indented further).
run_help(program_help)
string(REGEX MATCH "\nCommands:\n(  [^\n]*\n)+" command_section "${program_help}")
string(REGEX MATCHALL "\n  [a-z][a-z-]*" command_lines "${command_section}")
set(commands)
foreach(line IN LISTS command_lines)
  string(STRIP "${line}" command)
  list(APPEND commands ${command})
endforeach()
if(NOT commands)
  message(FATAL_ERROR "${PROGRAM} --help lists no commands")
endif()

set(include_file ${OUTPUT}.include)
set(sections "[COMMANDS]\n")
foreach(command IN LISTS commands)
  run_help(help ${command})
  # roff: backslashes are escapes, and a line that starts with "." or "'" is a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND sections ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(READ ${EXTRA} extra)
file(WRITE ${include_file} "${sections}${extra}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --include=${include_file}
          "--name=keep a git working copy up to date with a branch of origin"
          --output=${OUTPUT} ${PROGRAM}
  RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed (${result}): ${error}")
endif()
