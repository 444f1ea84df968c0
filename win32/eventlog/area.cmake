# The system log: the journal through libsystemd (Debian's libsystemd-dev) where it is there,
# else syslog only.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ORVIK_LIBSYSTEMD QUIET IMPORTED_TARGET libsystemd)
endif()
if(ORVIK_LIBSYSTEMD_FOUND)
  target_link_libraries(orvikwin32 PRIVATE PkgConfig::ORVIK_LIBSYSTEMD)
  target_compile_definitions(orvikwin32 PRIVATE ORVIK_HAVE_JOURNAL=1)
else()
  message(STATUS "libsystemd not found: detections go to syslog only")
endif()
