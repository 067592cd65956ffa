# Raw-data resources: files compiled into a target and found at run time by name through
# qel::platform::core::FindResource (platform/core/ResourceTable.h).
#
#   qel_embed_resources(<target> OUTPUT <file.cpp> RESOURCES <NAME> <file> [<NAME> <file> ...])
#
# The generated source defines qel::platform::core::EmbeddedResources(); a program embeds one set.
#
#   qel_concat_files(OUTPUT <file> FILES <file>...)
#
# Joins text files at build time, one line break between them, dropping source-map comments
# (the maps are not served).

set(QEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedResourcesGenerate.cmake)
set(QEL_CONCAT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ConcatFiles.cmake)

function(qel_embed_resources target)
  cmake_parse_arguments(ARG "" "OUTPUT" "RESOURCES" ${ARGN})
  list(LENGTH ARG_RESOURCES count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "qel_embed_resources: RESOURCES takes pairs of a name and a file")
  endif()
  set(manifest "")
  set(files "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_RESOURCES ${i} name)
    list(GET ARG_RESOURCES ${j} file)
    if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "qel_embed_resources: '${name}' is not a valid resource name")
    endif()
    string(APPEND manifest "${name} ${file}\n")
    list(APPEND files ${file})
  endforeach()
  set(manifest_file ${ARG_OUTPUT}.list)
  file(CONFIGURE OUTPUT ${manifest_file} CONTENT "${manifest}")
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest_file} -DOUTPUT=${ARG_OUTPUT} -P ${QEL_EMBED_SCRIPT}
    DEPENDS ${files} ${manifest_file} ${QEL_EMBED_SCRIPT}
    COMMENT "Embedding resources into ${ARG_OUTPUT}"
    VERBATIM)
  target_sources(${target} PRIVATE ${ARG_OUTPUT})
endfunction()

function(qel_concat_files)
  cmake_parse_arguments(ARG "" "OUTPUT" "FILES" ${ARGN})
  string(REPLACE ";" "|" joined "${ARG_FILES}")
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} "-DFILES=${joined}" -DOUTPUT=${ARG_OUTPUT} -P ${QEL_CONCAT_SCRIPT}
    DEPENDS ${ARG_FILES} ${QEL_CONCAT_SCRIPT}
    COMMENT "Joining ${ARG_OUTPUT}"
    VERBATIM)
endfunction()
