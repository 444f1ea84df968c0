# The system itself: every source of the subsystem folders goes into one static library,
# orvik_system, which Orvik.exe (service/main.cpp) and the system's tests link. Includes are
# relative to the project root ("driver/iot.h").
set(ORVIK_SYSTEM_DIRS service trace platform config driver detect scan exclusions cleanup maintenance companion)
set(ORVIK_SYSTEM_SOURCES "")
foreach(dir ${ORVIK_SYSTEM_DIRS})
  file(GLOB_RECURSE s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND ORVIK_SYSTEM_SOURCES ${s})
endforeach()
list(FILTER ORVIK_SYSTEM_SOURCES EXCLUDE REGEX "/service/main\\.cpp$")
if(ORVIK_SYSTEM_SOURCES)
  add_library(orvik_system STATIC ${ORVIK_SYSTEM_SOURCES})
else()
  add_library(orvik_system INTERFACE)
endif()
if(ORVIK_SYSTEM_SOURCES)
  target_include_directories(orvik_system PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(orvik_system PUBLIC orvikwin32)
else()
  target_include_directories(orvik_system INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(orvik_system INTERFACE orvikwin32)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/service/main.cpp)
  add_executable(Orvik ${PROJECT_SOURCE_DIR}/service/main.cpp)
  set_target_properties(Orvik PROPERTIES OUTPUT_NAME "Orvik" SUFFIX ".exe")
  target_link_libraries(Orvik PRIVATE orvik_system)
  if(EXISTS ${PROJECT_SOURCE_DIR}/service/Orvik.res.txt)
    orvik_add_resources(Orvik DESCRIPTION ${PROJECT_SOURCE_DIR}/service/Orvik.res.txt)
  endif()
endif()

# Language copies of Orvik.exe: the same program with the string tables of one language
# (Orvik_<suffix>.exe, chosen at run time by the resource module look-up).
if(TARGET Orvik)
  set(orvik_copies "")
  foreach(lang en de)
    set(desc ${PROJECT_SOURCE_DIR}/service/Orvik_${lang}.res.txt)
    if(EXISTS ${desc})
      set(copy ${ORVIK_OUT}/Orvik_${lang}.exe)
      set(objcopy ${CMAKE_OBJCOPY})
      if(NOT objcopy)
        set(objcopy objcopy)
      endif()
      add_custom_command(OUTPUT ${copy}
        COMMAND ${CMAKE_COMMAND} -E env OBJCOPY=${objcopy} $<TARGET_FILE:mkres> -o ${copy} ${desc} $<TARGET_FILE:Orvik>
        DEPENDS Orvik mkres ${desc}
        COMMENT "Language copy Orvik_${lang}.exe"
        VERBATIM)
      list(APPEND orvik_copies ${copy})
    endif()
  endforeach()
  add_custom_target(orvik_language_copies ALL DEPENDS ${orvik_copies})
endif()

# The cleanup library's signature check: OpenSSL's libcrypto, and the built-in public key of
# the build tree's signing key. orvik-sign makes that key once (build/keys, never installed)
# and writes its public half as a source of the library; QSC.EXE is signed with it.
find_package(OpenSSL REQUIRED)
set(ORVIK_QSC_SIGN_KEY ${CMAKE_BINARY_DIR}/keys/qsc-sign.pem)
set(ORVIK_QSC_PUBLIC_KEY_SOURCE ${CMAKE_BINARY_DIR}/generated/qsc_public_key.cpp)
add_custom_command(OUTPUT ${ORVIK_QSC_PUBLIC_KEY_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/keys ${CMAKE_BINARY_DIR}/generated
  COMMAND chmod 0700 ${CMAKE_BINARY_DIR}/keys
  COMMAND orvik-sign keygen --key ${ORVIK_QSC_SIGN_KEY} --public-source ${ORVIK_QSC_PUBLIC_KEY_SOURCE}
  DEPENDS orvik-sign
  COMMENT "Signing key of the cleanup tool (made once per build tree)"
  VERBATIM)
target_sources(orvik_system PRIVATE ${ORVIK_QSC_PUBLIC_KEY_SOURCE})
target_link_libraries(orvik_system PUBLIC OpenSSL::Crypto)
# orvik_sign_executable(TARGET): after TARGET is linked (and its resources are written), append
# its signature made with the build tree's key, as the cleanup library checks it.
function(orvik_sign_executable target)
  add_dependencies(${target} orvik-sign)
  # A new key (build/keys removed) relinks, and so re-signs, the target.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ORVIK_QSC_PUBLIC_KEY_SOURCE})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND orvik-sign sign --key ${ORVIK_QSC_SIGN_KEY} $<TARGET_FILE:${target}>
    COMMENT "Signing ${target}"
    VERBATIM)
endfunction()
