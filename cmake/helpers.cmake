# tw_library(NAME DIR [PUBLIC DEPS...] [PRIVATE DEPS...]): one static library per folder of src/,
# from every *.cpp in DIR except *_test.cpp (adding a file needs no edit here). A dependency is
# PUBLIC only when one of the library's headers includes it: a PRIVATE one is linked through but
# its headers stay out of reach of whoever links the library.
function(tw_library name dir)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  add_library(${name} STATIC ${srcs})
  tw_include_root(${name} ${dir})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# tw_include_root(TARGET DIR): the target's public include directory is a folder of the build tree
# that holds only DIR, under its path below src/ ("net/http.h", "plugin/h2/grpc_call.h"), or
# below the repository for a folder outside src/ ("sandbox/store.h"). So a target sees its own
# headers and those of what it links, nothing else: a wrong-way include fails to compile
# (tests/layering checks one of each kind).
function(tw_include_root name dir)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
  if(rel MATCHES "^\\.\\./")
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${dir} ${root}/${rel} SYMBOLIC)
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()

# tw_test(NAME DIR [LABEL unit|process] [CLI_TESTS FILTER] DEPS...): one GoogleTest program from
# every *_test.cpp in DIR, compiled as one file when TW_UNITY is on (so helpers in a test
# file's anonymous namespace need names of their own within the program). Its tests carry the CTest label LABEL (default "unit": in-process, for
# `make test-unit`; "process": they start programs of the build), those that drive the Terraform
# CLI the label "cli" instead. The tests FILTER selects (a gtest filter: "Suite.*:Other.*", "*" for all) drive the
# Terraform CLI: CTest registers them once per CLI in TW_TERRAFORM_CLIS, named with the suffix
# "@terraform-<version>", and each registration gives the tests its CLI in TW_TERRAFORM_CLI. The
# program's other tests are registered once, with TW_TERRAFORM_CLI empty, so that one of them
# starting the CLI fails instead of silently running under one CLI only.
function(tw_test name dir)
  cmake_parse_arguments(ARG "" "CLI_TESTS;LABEL" "DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  if(TW_UNITY)
    # ON: the whole program in one compile; a number: that many files per compile.
    set(batch ${TW_UNITY})
    if(NOT batch MATCHES "^[0-9]+$")
      set(batch 0)
    endif()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
  if(TARGET tw_test_pch)
    # -pthread (which gRPC's targets add to some) defines _REENTRANT, which the shared header's
    # compile must match; every test program gets it.
    target_compile_options(${name} PRIVATE -pthread)
    target_precompile_headers(${name} REUSE_FROM tw_test_pch)
  endif()
  if(NOT ARG_CLI_TESTS)
    if(TW_TEST_BY_SUITE AND ARG_LABEL STREQUAL "unit")
      _tw_register_suites(${name} ${ARG_LABEL})
    else()
      _tw_register_tests(${name} 0 "" "" "" ${ARG_LABEL})
    endif()
    return()
  endif()
  if(NOT ARG_CLI_TESTS STREQUAL "*")
    _tw_register_tests(${name} 0 "-${ARG_CLI_TESTS}" "" "" ${ARG_LABEL})
  endif()
  set(index 0)
  foreach(cli version IN ZIP_LISTS TW_TERRAFORM_CLIS TW_TERRAFORM_VERSIONS)
    math(EXPR index "${index} + 1")
    set(suffix "@terraform")
    if(version)
      string(APPEND suffix "-${version}")
    endif()
    _tw_register_tests(${name} ${index} "${ARG_CLI_TESTS}" "${suffix}" "${cli}" cli)
  endforeach()
endfunction()

# The environment a test program runs in: where the build and the sources are, and the Terraform
# CLI its tests drive (empty for tests that must not start one).
function(_tw_test_env out cli)
  set(${out} "TW_BINARY_DIR=${CMAKE_BINARY_DIR}" "TW_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
             "TW_TERRAFORM_CLI=${cli}" PARENT_SCOPE)
endfunction()

# One discovery of a test program's tests (those `filter` selects, all when empty), each named
# with `suffix`. The environment is set from a CTest include file of its own, read after the
# discovered tests: gtest_discover_tests's PROPERTIES split a list at every ";", escaped or not,
# so it cannot carry several variables in ENVIRONMENT.
function(_tw_register_tests name index filter suffix cli label)
  set(list_var "${name}_${index}_TESTS")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_FILTER "${filter}" TEST_SUFFIX "${suffix}" TEST_LIST ${list_var})
  _tw_test_env(env "${cli}")
  set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_${index}_env.cmake")
  file(WRITE "${env_file}"
    "if(NOT \"\${${list_var}}\" STREQUAL \"\")\n"
    "  set_tests_properties(\${${list_var}} PROPERTIES ENVIRONMENT [==[${env}]==] LABELS ${label})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
endfunction()

# One CTest test per GoogleTest suite of a test program, named "<Suite>.*" and run with that
# filter, listed when CTest starts (as PRE_TEST discovery does, again only once the program has
# changed) by cmake/gtest_suites.cmake. A suite passes when each of its cases passes or skips.
function(_tw_register_suites name label)
  _tw_test_env(env "")
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"set(program [==[$<TARGET_FILE:${name}>]==])
set(list_file [==[${base}_tests.cmake]==])
if(EXISTS \"\${program}\")
  if(NOT EXISTS \"\${list_file}\" OR \"\${program}\" IS_NEWER_THAN \"\${list_file}\" OR
     \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${list_file}\")
    include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
    tw_write_suite_tests(\"\${program}\" \"\${list_file}\" [==[${env}]==] ${label})
  endif()
  include(\"\${list_file}\")
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# tw_wrong_way_include(NAME TARGET ALLOWED WRONG): a test, WrongWayInclude.NAME, that compiles
# tests/layering/probe.cpp with exactly the include directories, definitions and options of
# TARGET's own files. The probe includes ALLOWED, then WRONG; the test passes only when the
# compiler refuses WRONG for not finding it, so an include root that leaks a floor it should not
# (or a probe broken before it reaches WRONG) fails the test. WRONG's other spelling must be out of
# reach too: a generated message under its folder ("proto/tfplugin6.pb.h"), a floor's header under
# src/ ("src/net/http.h"), a header named from src/ without it.
function(tw_wrong_way_include name target allowed wrong)
  if(wrong MATCHES "^src/")
    string(REGEX REPLACE "^src/" "" other "${wrong}")
  elseif(wrong MATCHES "/")
    set(other "src/${wrong}")
  else()
    set(other "proto/${wrong}")
  endif()
  # As the build passes them: without the compiler's own directories (/usr/include as -I would
  # reorder the system headers) and without definitions that evaluate to nothing.
  set(implicit "")
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(REGEX REPLACE "([.+])" "\\\\\\1" dir_re "${dir}")
    list(APPEND implicit "${dir_re}")
  endforeach()
  list(JOIN implicit "|" implicit)
  set(prop "$<FILTER:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,EXCLUDE,^(${implicit})$>")
  set(defs "$<FILTER:$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>,INCLUDE,.>")
  add_test(NAME WrongWayInclude.${name}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
            "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>"
            "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>"
            "-I$<JOIN:${prop},;-I>"
            "-DTW_ALLOWED_HEADER=\"${allowed}\"" "-DTW_WRONG_WAY_HEADER=\"${wrong}\""
            "-DTW_WRONG_WAY_OTHER_SPELLING=\"${other}\""
            ${PROJECT_SOURCE_DIR}/tests/layering/probe.cpp
    COMMAND_EXPAND_LISTS)
  # gcc: "fatal error: a/b.h: No such file or directory"; clang: "fatal error: 'a/b.h' file not found".
  string(REGEX REPLACE "([.+])" "\\\\\\1" wrong_re "${wrong}")
  set_tests_properties(WrongWayInclude.${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "fatal error: '?${wrong_re}'?(: No such file or directory| file not found)"
    LABELS unit)
endfunction()
