# A provider outside this tree on the installed framework: installs this build into a fresh
# prefix, then configures and builds examples/toy-provider on its own against it, as a provider
# author's project would (find_package(TfpluginFramework)). Run by CTest with -DBINARY_DIR,
# -DSOURCE_DIR and -DWORK_DIR (emptied first).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix})
if(EXISTS ${prefix}/include/framework/internal)
  message(FATAL_ERROR "the service's headers were installed for provider authors")
endif()
run("configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/toy-provider -B ${WORK_DIR}/toy -G Ninja
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH=${prefix})
run("build" ${CMAKE_COMMAND} --build ${WORK_DIR}/toy -j 2)
foreach(version 0 1)
  set(exe ${WORK_DIR}/toy/v${version}/terraform-provider-toy)
  # Started by hand, a plugin explains itself and exits 1: it linked and runs.
  execute_process(COMMAND ${exe} RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 1 OR NOT "${out}${err}" MATCHES "This binary is a plugin")
    message(FATAL_ERROR "${exe} did not run as a plugin (${rc}):\n${out}\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
