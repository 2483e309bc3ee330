# What users take from the build, tested as they use it: the C++ face, the
# examples, the installed CMake and pkg-config package, and the Python package.

add_executable(wrapper_tests library/wrapper_test.cpp)
target_include_directories(wrapper_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(wrapper_tests PRIVATE nuvari nuvari_simulated GTest::gtest_main)
gtest_discover_tests(wrapper_tests DISCOVERY_MODE PRE_TEST)

# A program run as a user runs it, on shared simulated units: off Windows it
# gets fresh ones in a folder of the test's own (never the user's own units).
function(add_units_test name)
  set(command ${ARGN})
  if(NOT WIN32)
    list(GET command 0 program)
    if(TARGET ${program})
      list(REMOVE_AT command 0)
      list(INSERT command 0 $<TARGET_FILE:${program}>)
    endif()
    set(command sh ${CMAKE_CURRENT_SOURCE_DIR}/support/fresh_units.sh
        ${CMAKE_CURRENT_BINARY_DIR}/units/${name} ${command})
  endif()
  add_test(NAME ${name} COMMAND ${command})
endfunction()

# The examples run on the default simulated units (IDs 2, 0, 3, 1).
add_units_test(example_read_counter read_counter)
set_tests_properties(example_read_counter PROPERTIES
  PASS_REGULAR_EXPRESSION "channel 0: running 1, values [0-9]+ [0-9]+")
add_units_test(example_record_fifo record_fifo 0.3)
set_tests_properties(example_record_fifo PROPERTIES
  PASS_REGULAR_EXPRESSION "recording unit 0 channel 0.*recorded [0-9]+ entries")
# Two channels recorded with the acquisition library, its events printed.
add_units_test(example_acquire_two_channels acquire_two_channels 1)
set_tests_properties(example_acquire_two_channels PROPERTIES PASS_REGULAR_EXPRESSION
  "channel started +unit 0 channel 0.*channel started +unit 1 channel 1.*end +: duration, 0 channels left running\nrecorded [1-9][0-9]* \\+ [1-9][0-9]* entries \\(0 dropped\\)")
add_units_test(example_acquire_events acquire_events 1)
set_tests_properties(example_acquire_events PROPERTIES PASS_REGULAR_EXPRESSION
  "channel started unit 1 channel 2.*end: duration\nunit 0 channel 0: [1-9][0-9]* entries, unit 1 channel 2: [1-9][0-9]* entries, 0 dropped, 0 left running")

# The VBA example cannot run here (no Office): its Declares are checked
# against the header instead, on every face.
find_program(NUVARI_CHECK_PYTHON python3)
if(NUVARI_CHECK_PYTHON)
  add_test(NAME example_vba_declares
    COMMAND ${NUVARI_CHECK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/headers/vba_declare_check.py
            ${PROJECT_SOURCE_DIR}/include/nuvari.h ${PROJECT_SOURCE_DIR}/examples/read_counter.bas)
endif()

# The installed package, used by a program of a user's own. On Windows it is
# built with the same toolchain and run under Wine with the simulated platform's DLLs beside it.
set(consumer_args -DBUILD_DIR=${PROJECT_BINARY_DIR} -DVERSION=${PROJECT_VERSION} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer
    -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/consumer -DC_COMPILER=${CMAKE_C_COMPILER})
if(WIN32)
  add_test(NAME consumer_package
    COMMAND ${CMAKE_COMMAND} ${consumer_args} -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
            -DARCH=${NUVARI_ARCH} -DOBJDUMP=${CMAKE_OBJDUMP}
            -DOTHER_TOOLCHAIN=${PROJECT_SOURCE_DIR}/cmake/$<IF:$<STREQUAL:${NUVARI_ARCH},x64>,mingw-w64-i686.cmake,mingw-w64.cmake>
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            "-DSIMULATED_DLLS=$<TARGET_FILE:nuvari_simulated>;$<TARGET_FILE:simulated_setupapi>;$<TARGET_FILE:simulated_winusb>"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
endif()

# A wheel for Windows Python carrying the cross-built DLL, stripped as users
# get it, tagged for the face's Python (no Windows Python runs here: its
# contents are checked, not installed).
if(WIN32)
  set(NUVARI_HOST_PYTHON /usr/bin/python3 CACHE FILEPATH
      "A Python with setuptools and wheel, to build the Windows wheel")
  if(EXISTS ${NUVARI_HOST_PYTHON})
    add_test(NAME python_windows_wheel
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/python_windows_wheel_check.sh ${NUVARI_HOST_PYTHON}
              ${PROJECT_BINARY_DIR}/stripped/NUVARI.dll:$<TARGET_FILE:nuvari_acquire> ${PROJECT_SOURCE_DIR}
              ${CMAKE_CURRENT_BINARY_DIR}/python_wheel ${PROJECT_VERSION}
              $<IF:$<STREQUAL:${NUVARI_ARCH},x64>,win_amd64,win32>)
  endif()
endif()

# A sanitized library cannot be loaded into an unsanitized program or Python:
# these run in the plain build only. The host's Python cannot load the
# Windows DLL: not in the cross build either.
if(NOT NUVARI_SANITIZE AND NOT WIN32)
  add_units_test(consumer_package
    ${CMAKE_COMMAND} ${consumer_args} -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
  # The build and install by a user who may write only the prefix.
  if(NUVARI_USB)
    set(usb ON)
  else()
    set(usb OFF)
  endif()
  add_test(NAME install_unprivileged
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/install_unprivileged.sh ${PROJECT_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/install_unprivileged ${usb})
  set_tests_properties(install_unprivileged PROPERTIES TIMEOUT 600)
  # Each install of this build writes its install_manifest.txt.
  set(installing_tests consumer_package)

  # The status texts and limits of the headers, for the bindings to compare theirs with.
  add_executable(status_texts_dump headers/status_texts_dump.c)
  target_include_directories(status_texts_dump PRIVATE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_BINARY_DIR}/include)
  # The README's status table follows the header.
  add_test(NAME readme_status_table
    COMMAND ${CMAKE_COMMAND} -DDUMP=$<TARGET_FILE:status_texts_dump> -DREADME=${PROJECT_SOURCE_DIR}/README.md
            -P ${CMAKE_CURRENT_SOURCE_DIR}/headers/readme_status_table.cmake)

  if(NUVARI_TEST_PYTHON)
    set(python_env NUVARI_LIBRARY=$<TARGET_FILE:nuvari>
        NUVARI_ACQUIRE_LIBRARY=$<TARGET_FILE:nuvari_acquire> PYTHONPATH=${PROJECT_SOURCE_DIR}/python
        PYTHONDONTWRITEBYTECODE=1)
    add_units_test(python_binding
      ${NUVARI_PYTHON} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests)
    set_tests_properties(python_binding PROPERTIES ENVIRONMENT
      "${python_env};NUVARI_SIMULATED_LIBRARY=$<TARGET_FILE:nuvari_simulated>;NUVARI_STATUS_DUMP=$<TARGET_FILE:status_texts_dump>")
    add_units_test(example_record_fifo_py
      ${NUVARI_PYTHON} ${PROJECT_SOURCE_DIR}/examples/record_fifo.py 0.3)
    set_tests_properties(example_record_fifo_py PROPERTIES
      ENVIRONMENT "${python_env}"
      PASS_REGULAR_EXPRESSION "recording unit 0 channel 0.*recorded [0-9]+ entries")
    add_test(NAME example_record_fifo_py_help
      COMMAND ${NUVARI_PYTHON} ${PROJECT_SOURCE_DIR}/examples/record_fifo.py --help)
    set_tests_properties(example_record_fifo_py_help PROPERTIES
      ENVIRONMENT "${python_env}" PASS_REGULAR_EXPRESSION "^usage: record_fifo.py"
      FAIL_REGULAR_EXPRESSION "Traceback")
    # Two channels recorded through nuvari.acquire, its events printed.
    add_units_test(example_acquire_two_channels_py
      ${NUVARI_PYTHON} ${PROJECT_SOURCE_DIR}/examples/acquire_two_channels.py 1)
    set_tests_properties(example_acquire_two_channels_py PROPERTIES ENVIRONMENT "${python_env}"
      PASS_REGULAR_EXPRESSION "channel started +unit 0 channel 0.*channel started +unit 1 channel 1.*end: duration, 0 channels left running\nrecorded [1-9][0-9]* \\+ [1-9][0-9]* entries \\(0 dropped\\), 0 channels left running"
      FAIL_REGULAR_EXPRESSION "Traceback")
    # The type hints hold together, for the package and for a user's scripts of it.
    add_test(NAME python_types
      COMMAND ${NUVARI_PYTHON} -m mypy --strict --cache-dir=${CMAKE_CURRENT_BINARY_DIR}/mypy_cache
              ${PROJECT_SOURCE_DIR}/python/nuvari ${PROJECT_SOURCE_DIR}/examples/record_fifo.py
              ${PROJECT_SOURCE_DIR}/examples/acquire_two_channels.py)
    # A fresh venv, offline: one pip command builds the library with CMake and installs it.
    add_units_test(python_venv_install
      ${CMAKE_CURRENT_SOURCE_DIR}/packaging/python_venv_check.sh ${NUVARI_PYTHON}
              ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/python_venv ${PROJECT_VERSION})
    set_tests_properties(python_venv_install PROPERTIES TIMEOUT 600)
    # The same pip route through a python3 that is not Debian's: it stops with
    # the commands to run, which must work. Without such a Python, a venv of
    # Debian's without its site packages stands in for one.
    set(NUVARI_FOREIGN_PYTHON "" CACHE FILEPATH
      "A python3 other than Debian's (pyenv, conda) for the pip route's check (default: the first python3 on PATH, if it is another)")
    set(foreign_python ${NUVARI_FOREIGN_PYTHON})
    find_program(path_python3 python3)
    if(NOT foreign_python AND path_python3)
      execute_process(COMMAND ${path_python3} -c "import sys; print(sys.executable)"
        OUTPUT_VARIABLE path_python3_exe OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      file(REAL_PATH "${path_python3_exe}" path_python3_real)
      file(REAL_PATH /usr/bin/python3 debian_python3_real)
      if(path_python3_exe AND NOT path_python3_real STREQUAL debian_python3_real)
        set(foreign_python ${path_python3_exe})
      endif()
    endif()
    add_units_test(python_foreign_pip
      ${CMAKE_CURRENT_SOURCE_DIR}/packaging/python_foreign_check.sh ${NUVARI_PYTHON}
              ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/python_foreign ${PROJECT_VERSION}
              ${foreign_python})
    set_tests_properties(python_foreign_pip PROPERTIES TIMEOUT 600)
  endif()

  # The C# binding, compiled with the test program by Mono's compiler and run
  # by Mono against this build's library (NUVARI_LIBRARY; the test's own calls
  # into the simulated units are mapped by the program's config file).
  if(NUVARI_TEST_CSHARP)
    set(csharp_exe ${CMAKE_CURRENT_BINARY_DIR}/csharp/nuvari_csharp_test.exe)
    set(csharp_sources ${PROJECT_SOURCE_DIR}/bindings/csharp/Nuvari.cs
        ${PROJECT_SOURCE_DIR}/bindings/csharp/NuvariAcquire.cs
        ${CMAKE_CURRENT_SOURCE_DIR}/csharp/NuvariTest.cs ${CMAKE_CURRENT_SOURCE_DIR}/csharp/AcquireTest.cs)
    set(csharp_flags -nologo -debug)
    if(NUVARI_WARNINGS_AS_ERRORS)
      list(APPEND csharp_flags -warnaserror+)
    endif()
    add_custom_command(OUTPUT ${csharp_exe}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/csharp
      COMMAND ${NUVARI_MCS} ${csharp_flags} -r:System.dll -r:System.Core.dll
              -out:${csharp_exe} ${csharp_sources}
      DEPENDS ${csharp_sources} COMMENT "Compiling the C# binding and its test")
    add_custom_target(csharp_test ALL DEPENDS ${csharp_exe})
    file(GENERATE OUTPUT ${csharp_exe}.config CONTENT "<configuration>
  <dllmap dll=\"nuvari_simulated\" target=\"$<TARGET_FILE:nuvari_simulated>\"/>
  <dllmap dll=\"nuvari_acquire\" target=\"$<TARGET_FILE:nuvari_acquire>\"/>
</configuration>
")
    add_units_test(csharp_binding
      ${NUVARI_MONO} --debug ${csharp_exe} $<TARGET_FILE:status_texts_dump>)
    set_tests_properties(csharp_binding PROPERTIES PASS_REGULAR_EXPRESSION "all checks passed"
      ENVIRONMENT NUVARI_LIBRARY=$<TARGET_FILE:nuvari>)
    # A user's program against the installed binding and library, as the user runs it.
    add_units_test(csharp_installed_app
      ${CMAKE_CURRENT_SOURCE_DIR}/csharp/installed_app_check.sh ${NUVARI_MCS} ${NUVARI_MONO}
      ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/csharp/app.cs
      ${CMAKE_CURRENT_BINARY_DIR}/csharp_installed_app)
    list(APPEND installing_tests csharp_installed_app)

    # The C# example: two channels recorded through Nuvari.Acquisition, its events printed.
    set(csharp_example ${CMAKE_CURRENT_BINARY_DIR}/csharp/AcquireTwoChannels.exe)
    set(csharp_example_sources ${PROJECT_SOURCE_DIR}/examples/AcquireTwoChannels.cs
        ${PROJECT_SOURCE_DIR}/bindings/csharp/Nuvari.cs ${PROJECT_SOURCE_DIR}/bindings/csharp/NuvariAcquire.cs)
    add_custom_command(OUTPUT ${csharp_example}
      COMMAND ${NUVARI_MCS} ${csharp_flags} -out:${csharp_example} ${csharp_example_sources}
      DEPENDS ${csharp_example_sources} ${csharp_exe} COMMENT "Compiling the C# example")
    add_custom_target(csharp_example ALL DEPENDS ${csharp_example})
    file(GENERATE OUTPUT ${csharp_example}.config CONTENT "<configuration>
  <dllmap dll=\"nuvari_acquire\" target=\"$<TARGET_FILE:nuvari_acquire>\"/>
</configuration>
")
    add_units_test(example_acquire_two_channels_cs ${NUVARI_MONO} ${csharp_example} 1)
    set_tests_properties(example_acquire_two_channels_cs PROPERTIES
      ENVIRONMENT NUVARI_LIBRARY=$<TARGET_FILE:nuvari> PASS_REGULAR_EXPRESSION
      "channel started unit 0 channel 0.*channel started unit 1 channel 1.*end: duration, 0 channels left running\nrecorded [1-9][0-9]* \\+ [1-9][0-9]* entries \\(0 dropped\\), 0 channels left running")
  endif()
  set_tests_properties(${installing_tests} PROPERTIES RESOURCE_LOCK install_manifest)
endif()

add_library(hpp_header_check OBJECT headers/hpp_header_check.cpp)
target_link_libraries(hpp_header_check PRIVATE nuvari nuvari_acquire)
target_compile_options(hpp_header_check PRIVATE -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  -Wold-style-cast)
