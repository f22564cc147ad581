# The Terraform CLIs the CLI-driven tests run under (see tw_test's CLI_TESTS): the installed one
# and every terraform-<version>/terraform in TW_TERRAFORM_DIR, oldest first, one per version.
# Sets TW_TERRAFORM_CLIS (paths) and TW_TERRAFORM_VERSIONS (e.g. "1.5.7") in the caller's scope.
# With TW_EVERY_TERRAFORM off only the newest is kept. With none found, the installed path stays
# in the list with an empty version, so that the tests are still registered and report SKIPPED.
#
# Globbed with CONFIGURE_DEPENDS: a CLI that appears or goes away later re-runs the configure
# step at the next build. A CLI missing at run time is skipped by the tests themselves.
set(TW_TERRAFORM_DIR "${PROJECT_SOURCE_DIR}/../shared" CACHE PATH
    "Where further Terraform CLIs for the tests are, each as terraform-<version>/terraform")
if(TW_SANITIZE)
  set(tw_every_terraform_default OFF)  # the sanitizer builds are slow enough with one
else()
  set(tw_every_terraform_default ON)
endif()
option(TW_EVERY_TERRAFORM "Run the CLI-driven tests under every Terraform CLI found, not only the newest"
       ${tw_every_terraform_default})

function(tw_find_terraform_clis)
  set(installed /usr/local/bin/terraform)
  file(GLOB candidates CONFIGURE_DEPENDS ${installed} ${TW_TERRAFORM_DIR}/terraform-*/terraform)
  set(found_versions)
  foreach(cli IN LISTS candidates)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env --unset=TF_CLI_CONFIG_FILE CHECKPOINT_DISABLE=1
              ${cli} version -json
      OUTPUT_VARIABLE answer ERROR_QUIET RESULT_VARIABLE rc TIMEOUT 60)
    set(version "")
    set(json_error "")
    if(rc EQUAL 0)
      string(JSON version ERROR_VARIABLE json_error GET "${answer}" terraform_version)
    endif()
    if(NOT version OR json_error)
      message(WARNING "Terraform CLI ${cli} does not tell its version; the tests leave it out")
      continue()
    endif()
    if(version IN_LIST found_versions)
      continue()
    endif()
    list(APPEND found_versions ${version})
    set(cli_of_${version} ${cli})
    # A CLI replaced by another version re-runs the configure step too, so no test name lies.
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cli})
  endforeach()

  # Oldest first, by version order (1.10 after 1.9).
  list(SORT found_versions COMPARE NATURAL)
  if(found_versions AND NOT TW_EVERY_TERRAFORM)
    list(GET found_versions -1 found_versions)
  endif()
  set(clis)
  foreach(version IN LISTS found_versions)
    list(APPEND clis ${cli_of_${version}})
  endforeach()
  if(NOT clis)
    set(clis ${installed})
    set(found_versions "")
  endif()
  message(STATUS "Terraform CLIs of the tests: ${clis} (versions: ${found_versions})")
  set(TW_TERRAFORM_CLIS ${clis} PARENT_SCOPE)
  set(TW_TERRAFORM_VERSIONS "${found_versions}" PARENT_SCOPE)
endfunction()
