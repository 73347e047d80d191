# brackmoor_resource_digests(OUTPUT_VARIABLE QRC): a C++ source, made again whenever a file of the
# collection QRC changes, that registers the size and SHA-256 of every file the collection compiles
# in (resourcedigests.h). The digests are taken from the very files the resource compiler reads, so
# a program that writes a compiled-in file whole knows its digest without hashing it again.
function(brackmoor_resource_digests out qrc)
  file(READ ${qrc} text)
  string(REGEX MATCHALL "<file alias=\"[^\"]*\">[^<]*</file>" entries "${text}")
  set(files "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^<file alias=\"[^\"]*\">([^<]*)</file>$" "\\1" file "${entry}")
    list(APPEND files ${file})
  endforeach()
  get_filename_component(name ${qrc} NAME_WE)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/resource-digests.cmake)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${name}_digests.cpp)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DQRC=${qrc} -DOUTPUT=${cpp} -P ${script}
    DEPENDS ${qrc} ${files} ${script}
    COMMENT "Taking the digests of the files of ${name}.qrc"
    VERBATIM)
  set(${out} ${cpp} PARENT_SCOPE)
endfunction()
