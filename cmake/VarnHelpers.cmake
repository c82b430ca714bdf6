# Shared build helpers.

# The warning set every target of the project compiles with.
function(varn_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# varn_add_tests(DIR <dir> LIBS <libs...> [LABEL <label>])
# Every Test<Thing>.cpp in DIR becomes one GoogleTest executable linked
# against LIBS, and its test cases are registered with CTest one by one,
# labelled LABEL or, without one, the executable's name (ctest -L selects
# them, as scripts/test does for the sanitized run).
function(varn_add_tests)
  cmake_parse_arguments(ARG "" "DIR;LABEL" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${ARG_DIR}/Test*.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    varn_set_warnings(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    # The shared test support (VarnTestSupport.h).
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
      VARN_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
      VARN_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(VARN_SANITIZE)
      target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/SanitizerOptions.cpp)
      target_compile_definitions(${name} PRIVATE VARN_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
    endif()
    set(label ${ARG_LABEL})
    if(NOT label)
      set(label ${name})
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 900 LABELS ${label} ENVIRONMENT "RADUVO_PLUGIN_DIR=${VARN_PLUGIN_DIR}")
  endforeach()
endfunction()

# varn_plugin_layout(<target>)
# A platform or kernel plug-in: built into the build's plug-in directory, and
# installed into the installed plug-in directory, from where it finds the host
# library two levels up and its sibling plug-ins beside it.
function(varn_plugin_layout target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${VARN_PLUGIN_DIR}
    INSTALL_RPATH "$ORIGIN:$ORIGIN/../..")
  install(TARGETS ${target} LIBRARY DESTINATION ${VARN_INSTALL_PLUGIN_DIR})
endfunction()

# varn_host_library_layout(<target> <include dir>)
# A host library (libraduvo and its plug-in API libraries): installed into
# <libdir> and exported as RaduVO::<target>; its public headers, the contents of
# <include dir>, go to <includedir>.
function(varn_host_library_layout target include_dir)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${include_dir}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} EXPORT RaduVOTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${include_dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()
