# The framework installed for providers outside this tree: `cmake --install build --prefix P`
# puts the libraries a provider executable links, the provider-facing headers and a CMake
# package under P, and a provider's own CMakeLists.txt then needs only
#
#   find_package(TfpluginFramework REQUIRED)   # with CMAKE_PREFIX_PATH=P
#   target_link_libraries(terraform-provider-acme PRIVATE tfplugin::providerserver)
#
# (examples/toy-provider builds that way when configured on its own). The service, the
# transport and the generated messages are installed as libraries only: their headers stay
# here, as does framework/internal/.
include(CMakePackageConfigHelpers)

set(tw_framework_libraries tw_framework tw_providerserver tw_proto6server tw_plugin tw_h2
                           tw_proto tw_base)
foreach(lib IN LISTS tw_framework_libraries)
  string(REGEX REPLACE "^tw_" "" short ${lib})
  set_target_properties(${lib} PROPERTIES EXPORT_NAME ${short})
endforeach()
target_include_directories(tw_framework INTERFACE $<INSTALL_INTERFACE:include>)
target_include_directories(tw_providerserver INTERFACE $<INSTALL_INTERFACE:include>)

install(TARGETS ${tw_framework_libraries} EXPORT TfpluginFrameworkTargets
        ARCHIVE DESTINATION lib)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/framework/ DESTINATION include/framework
        FILES_MATCHING PATTERN "*.h" PATTERN internal EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/src/providerserver/provider_server.h
        DESTINATION include/providerserver)
install(EXPORT TfpluginFrameworkTargets NAMESPACE tfplugin::
        DESTINATION lib/cmake/TfpluginFramework)

# The package finds what the libraries link from the system, as this project does.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/TfpluginFrameworkConfig.cmake [=[
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(OpenSSL)
find_dependency(Protobuf)
find_dependency(nlohmann_json 3)
find_dependency(PkgConfig)
if(NOT TARGET PkgConfig::NGHTTP2)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/TfpluginFrameworkTargets.cmake)
]=])
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TfpluginFrameworkConfig.cmake
        DESTINATION lib/cmake/TfpluginFramework)
