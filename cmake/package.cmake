# The installation of the product (`cmake --install`, scripts/install) and its Debian package
# (CPack, scripts/package): the program folder's files under lib/orvik (the folder orvik-setup
# copies from), the tools on the PATH, the systemd unit, the configuration and the install
# scripts. Test and benchmark programs are not part of it.

# The package's version is the service's file version.
file(STRINGS ${PROJECT_SOURCE_DIR}/service/Orvik.res.txt orvik_file_version REGEX "^FileVersion = ")
string(REGEX REPLACE "^FileVersion = ([0-9]+\\.[0-9]+\\.[0-9]+).*" "\\1" ORVIK_VERSION "${orvik_file_version}")

set(ORVIK_LIBDIR_REL lib/orvik)
# What the built program folder holds belongs to the product (the service and its language
# copies, the layer, the DLLs and drivers, the tools, sibling programs and the cleanup tool with
# its patterns, the demo patterns), except the test and benchmark programs, their helpers and
# the engine's compiled caches: so whatever orvik-setup installs from beside itself is there,
# programs other areas add included.
install(DIRECTORY ${ORVIK_OUT}/ DESTINATION ${ORVIK_LIBDIR_REL} USE_SOURCE_PERMISSIONS COMPONENT orvik
  PATTERN "*_test" EXCLUDE PATTERN "*_child" EXCLUDE PATTERN "bench_*" EXCLUDE PATTERN "test*" EXCLUDE
  PATTERN "Test*" EXCLUDE PATTERN "*_test_service" EXCLUDE PATTERN "fake_*" EXCLUDE
  PATTERN "qsc_section_dump" EXCLUDE PATTERN "mkres" EXCLUDE PATTERN "*.hsdb" EXCLUDE PATTERN "*.tmp" EXCLUDE
  PATTERN "*.new" EXCLUDE)

# The tools on the PATH: links into the program folder (orvik-setup finds the files it installs
# beside its own, resolved, image).
set(ORVIK_PATH_TOOLS orvik-setup orvik-sc orvik-reg orvik-log orvik-scan orvik-quarantine orvik-sign mkptn brxntmon
  qxlisten)
set(orvik_links ${CMAKE_BINARY_DIR}/packaging/bin)
file(MAKE_DIRECTORY ${orvik_links})
foreach(t ${ORVIK_PATH_TOOLS})
  file(CREATE_LINK ../${ORVIK_LIBDIR_REL}/${t} ${orvik_links}/${t} SYMBOLIC)
  # Only the tools this build has.
  install(CODE "if(EXISTS \"${ORVIK_OUT}/${t}\")
    file(INSTALL \"${orvik_links}/${t}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/bin\")
  endif()" COMPONENT orvik)
endforeach()

function(orvik_unit out prefix)
  set(ORVIK_LIBDIR ${prefix}/${ORVIK_LIBDIR_REL})
  set(ORVIK_DOCDIR ${prefix}/share/doc/orvik)
  set(ORVIK_CONF /etc/orvik/orvik.conf)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/orvik.service.in ${out} @ONLY)
endfunction()
# The package's unit names the package's folders.
orvik_unit(${CMAKE_BINARY_DIR}/packaging/orvik.service /usr)
install(FILES ${CMAKE_BINARY_DIR}/packaging/orvik.service DESTINATION lib/systemd/system COMPONENT orvik)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/orvik.conf DESTINATION share/orvik COMPONENT orvik)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/orvik COMPONENT orvik)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvik)
set(CPACK_PACKAGE_VERSION ${ORVIK_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvik")
set(CPACK_PACKAGE_CONTACT "Orvik maintainers <orvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "real-time scan service of a corporate anti-virus client")
set(CPACK_PACKAGE_DESCRIPTION "Orvik scans files as they are opened and written, on a layer that stands in for the Windows API, with its drivers, engine and companion programs; run as the systemd service orvik.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Orvik;orvik;/")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE orvik_arch OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT orvik_arch)
  set(orvik_arch amd64)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${orvik_arch})
set(CPACK_DEBIAN_FILE_NAME "orvik_${ORVIK_VERSION}_${orvik_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The libraries the programs link, found by dpkg-shlibdeps; the product's own are private.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${ORVIK_OUT})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)
