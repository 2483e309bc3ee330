# nuvari.exe run by a Windows loader on the simulated platform's units: each case is
# the arguments, the units present (a NUVARI_SIM_UNITS list; "default" for
# the simulated platform's IDs 2, 0, 3, 1), the exit code, and what stdout and stderr
# must match. TOOL is the program, EMULATOR what runs it.
cmake_minimum_required(VERSION 3.20)
foreach(var TOOL EMULATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

# Unit 1's channel 2 counts 3100 pulses/s: 31 in each 10 ms period.
set(cases
  "list|default|0|^unit 0\nunit 1\nunit 2\nunit 3\n$|^$"
  "show 3|default|0|^unit 3\nchannel +status +first +second +fifo\n( +[0-2] +stopped +0 +0 +0\n)+$|^$"
  # The tool cannot tell these units from real ones: no time base, so no sample_time column.
  "record 1:2 0:0 --mode 1 --cycle 10 --duration 0.2 --time iso|default|0|^# nuvari recording\n.*# time base: unknown.*# unit: 1 real .*\nhost_time,unit,channel,sample_index,first,second,event,count,call,status\n.*Z,1,2,1,31,1,,,,\n.*Z,1,2,2,31,2,,,,\n.*,end,.*# ended: |entries from 2 channels.*unit 1 channel 2 \\(mode 1, cycle 10\\): [0-9]+ entries"
  "--version|default|0|^nuvari [0-9.]+\n$|^$"
  "show 4|default|2|^$|ID: 4 is out of range: 0 to 3\nRun `nuvari show --help`"
  "show 2|0,1|16|^$|no unit answers with ID 2"
  "list|0,1,2,3,0|14|^$|more than four units are plugged in"
  "sim show|default|4|^$|this build has no simulated units"
)
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 args)
  list(GET fields 1 units)
  list(GET fields 2 exit)
  list(GET fields 3 out_pattern)
  list(GET fields 4 err_pattern)
  separate_arguments(args UNIX_COMMAND "${args}")
  if(units STREQUAL "default")
    unset(ENV{NUVARI_SIM_UNITS})
  else()
    set(ENV{NUVARI_SIM_UNITS} "${units}")
  endif()
  execute_process(COMMAND ${EMULATOR} ${TOOL} ${args}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  # The C runtime writes text streams with CRLF line ends.
  string(REPLACE "\r\n" "\n" out "${out}")
  string(REPLACE "\r\n" "\n" err "${err}")
  string(REPLACE ";" " " line "${args}")
  if(NOT code STREQUAL exit OR NOT out MATCHES "${out_pattern}" OR NOT err MATCHES "${err_pattern}")
    string(APPEND failures "\nnuvari ${line} (units ${units}): exit ${code}, wanted ${exit}\n"
                           "stdout:\n${out}\nstderr:\n${err}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
