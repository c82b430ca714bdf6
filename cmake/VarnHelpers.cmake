# Shared build helpers.

# The warning set every target of the project compiles with.
function(varn_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# varn_add_tests(DIR <dir> LIBS <libs...>)
# Every Test<Thing>.cpp in DIR becomes one GoogleTest executable linked
# against LIBS, and its test cases are registered with CTest one by one.
function(varn_add_tests)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${ARG_DIR}/Test*.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    varn_set_warnings(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE
      VARN_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
      VARN_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 900 ENVIRONMENT "RADUVO_PLUGIN_DIR=${VARN_PLUGIN_DIR}")
  endforeach()
endfunction()
