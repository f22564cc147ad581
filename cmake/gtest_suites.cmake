# Read by CTest, never by the configure step (see _tw_register_suites in helpers.cmake).
#
# tw_write_suite_tests(PROGRAM LIST_FILE ENV LABEL): writes to LIST_FILE one CTest test per
# GoogleTest suite of PROGRAM, "<Suite>.*", which runs PROGRAM --gtest_filter=<Suite>.* with the
# environment ENV (a list of NAME=VALUE) and the label LABEL.
function(tw_write_suite_tests program list_file env label)
  execute_process(COMMAND "${program}" --gtest_list_tests
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  foreach(line IN LISTS lines)
    # A suite's line ends in "." (a typed suite's then names its type after "#"); its cases follow,
    # indented. gtest_main's own first line has spaces and is no suite.
    if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
      set(test "${CMAKE_MATCH_1}.*")
      string(APPEND script
        "add_test([==[${test}]==] [==[${program}]==] [==[--gtest_filter=${test}]==])\n"
        "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT [==[${env}]==] LABELS ${label})\n")
    endif()
  endforeach()
  if(script STREQUAL "")
    message(FATAL_ERROR "${program} lists no test suite")
  endif()
  file(WRITE "${list_file}" "${script}")
endfunction()
