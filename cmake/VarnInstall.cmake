# Installation: the CMake package RaduVO (imported target RaduVO::raduvo) and a
# pkg-config file, so that a program is built against an installed tree with
#     find_package(RaduVO REQUIRED)  ...  target_link_libraries(app PRIVATE RaduVO::raduvo)
# or with `pkg-config --cflags --libs raduvo`. The host library finds the
# installed platform and plug-ins by itself (<libdir>/raduvo/plugins).
include(CMakePackageConfigHelpers)

install(EXPORT RaduVOTargets NAMESPACE RaduVO:: DESTINATION ${VARN_INSTALL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/RaduVOConfig.cmake.in
  ${PROJECT_BINARY_DIR}/RaduVOConfig.cmake
  INSTALL_DESTINATION ${VARN_INSTALL_CMAKE_DIR}
  PATH_VARS VARN_INSTALL_PLUGIN_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/RaduVOConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/RaduVOConfig.cmake ${PROJECT_BINARY_DIR}/RaduVOConfigVersion.cmake
  DESTINATION ${VARN_INSTALL_CMAKE_DIR})

file(RELATIVE_PATH VARN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/raduvo.pc.in ${PROJECT_BINARY_DIR}/raduvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/raduvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
