# Writes the help2man include file of vemokit's manual page: a section with
# the --help of each of its commands, as vemokit itself lists them.
#   cmake -DVEMOKIT=... -DOUT=... -P vemokit_man.cmake
execute_process(COMMAND ${VEMOKIT} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vemokit --help failed (${rc})")
endif()
string(REGEX MATCHALL "\n  [a-z]+ " found "${help}")
set(text "[COMMANDS]\n")
foreach(entry ${found})
  string(STRIP "${entry}" command)
  execute_process(COMMAND ${VEMOKIT} help ${command} OUTPUT_VARIABLE command_help)
  string(REPLACE "\\" "\\\\" command_help "${command_help}")
  string(APPEND text ".SS ${command}\n.nf\n${command_help}.fi\n")
endforeach()
file(WRITE ${OUT} "${text}")
