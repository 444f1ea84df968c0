# orvik_add_resources(TARGET DESCRIPTION file): after TARGET is linked, mkres writes the
# resources described in file (see tools/mkres/mkres.cpp for the format) into its .winres
# section, so every product file carries its version and string tables.
function(orvik_add_resources target)
  cmake_parse_arguments(R "" "DESCRIPTION" "" ${ARGN})
  if(NOT R_DESCRIPTION)
    message(FATAL_ERROR "orvik_add_resources(${target}): DESCRIPTION is required")
  endif()
  get_filename_component(desc ${R_DESCRIPTION} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(objcopy ${CMAKE_OBJCOPY})
  if(NOT objcopy)
    set(objcopy objcopy)
  endif()
  add_dependencies(${target} mkres)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env OBJCOPY=${objcopy} $<TARGET_FILE:mkres> ${desc} $<TARGET_FILE:${target}>
    COMMENT "Resources of ${target} from ${R_DESCRIPTION}"
    VERBATIM)
  # Relink (and so rewrite the resources) when the description changes.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${desc})
endfunction()
