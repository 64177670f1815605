# Installs the build tree into a fresh prefix, then configures, builds and runs the consumer
# project against the installed package, and runs the installed program.
#
# cmake -DBUILD_DIR=.. -DWORK_DIR=.. -DCONSUMER_DIR=.. -DCONFIG=.. -DGENERATOR=..
#       -DCXX_COMPILER=.. -DSANITIZE=.. -DEXPECTED_VERSION=.. -DBINDIR=.. -DLIBDIR=.. -DDATADIR=..
#       -DEXE_SUFFIX=.. [-DTOOLCHAIN_FILE=.. -DEMULATOR=..] -P run_consumer.cmake
#
# TOOLCHAIN_FILE and EMULATOR (the program and its arguments, separated by "|") are given for
# a cross build.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${output}")
  endif()
  set(last_output "${output}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer)
file(REMOVE_RECURSE ${WORK_DIR})

set(config_args "")
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

# The public headers lie below include/ozk/, so that "common/..." is no other package's; the
# internal ones are not installed.
set(public_headers error git pull_limits pull_report remote_failure retry_backoff run_schedule
                   settings sync sync_branch text timestamp working_copy working_copy_record)
foreach(header ${public_headers})
  if(NOT EXISTS ${prefix}/include/ozk/common/${header}.hpp)
    message(FATAL_ERROR "not installed: include/ozk/common/${header}.hpp")
  endif()
endforeach()
file(GLOB_RECURSE installed_headers RELATIVE ${prefix}/include ${prefix}/include/*)
list(LENGTH installed_headers header_count)
list(LENGTH public_headers public_count)
if(NOT header_count EQUAL public_count)
  message(FATAL_ERROR "installed headers other than the public ones: ${installed_headers}")
endif()

# Beside the program on POSIX systems: its bash completion and the systemd user units.
if(NOT EXE_SUFFIX)
  foreach(file bash-completion/completions/ozk-sync ozk-sync/systemd/ozk-sync.service
               ozk-sync/systemd/ozk-sync.timer)
    if(NOT EXISTS ${prefix}/${DATADIR}/${file})
      message(FATAL_ERROR "not installed: ${DATADIR}/${file}")
    endif()
  endforeach()
endif()

set(flags "")
if(TOOLCHAIN_FILE)
  # The toolchain's find root path hides every prefix but the target's sysroot, so the
  # package is named by its folder.
  list(APPEND flags -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
       -Dozk_sync_DIR=${prefix}/${LIBDIR}/cmake/ozk_sync)
else()
  list(APPEND flags -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
if(SANITIZE)
  # The library was compiled with the sanitizer, so the consumer must link its runtime.
  list(APPEND flags -DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}
       -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE})
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_PREFIX_PATH=${prefix} -DEXPECTED_VERSION=${EXPECTED_VERSION}
    # The package must not need the library's private, header-only JSON dependency.
    -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
    ${flags})
run(${CMAKE_COMMAND} --build ${consumer_build} ${config_args})
# Under the emulator (Wine) there is no git to run, unless the run forwards git to the host's
# (scripts/test-windows, tests/git_forwarder).
set(consumer_args "")
if(EMULATOR AND NOT DEFINED ENV{OZK_GIT_FORWARDER_PORT})
  set(consumer_args --no-git)
endif()
run(${EMULATOR} ${consumer_build}/consumer${EXE_SUFFIX} ${consumer_args})
message(STATUS "${last_output}")

run(${EMULATOR} ${prefix}/${BINDIR}/ozk-sync${EXE_SUFFIX} --version)
# A Windows program's console output ends its lines with CR LF.
string(REPLACE "\r\n" "\n" last_output "${last_output}")
if(NOT last_output STREQUAL "ozk-sync ${EXPECTED_VERSION}\n")
  message(FATAL_ERROR "installed ozk-sync --version printed: ${last_output}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
