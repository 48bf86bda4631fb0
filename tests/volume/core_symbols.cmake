# Fails when the library's core calls anything that ends the program or
# changes its signal dispositions: those decisions are the program's.
# -DNM=<nm> -DARCHIVE=<the core's archive>
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -u ${ARCHIVE} OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -u ${ARCHIVE} failed (${status})")
endif()
string(REGEX MATCHALL "U (exit|_exit|_Exit|quick_exit|signal|sysv_signal|bsd_signal|sigaction|sigset)\n"
       calls "${undefined}\n")
if(calls)
  string(REPLACE "\n" " " calls "${calls}")
  message(FATAL_ERROR "the core calls: ${calls}")
endif()
