# cmake -DQRC=collection.qrc -DOUTPUT=digests.cpp -P resource-digests.cmake
# Writes the C++ source that registers the size and SHA-256 of every file of the collection (see
# BrackmoorResourceDigests.cmake). The collections of this project have one prefix and name every
# file by an alias; anything else stops the build rather than leave a file without its digest.
file(READ ${QRC} text)
string(REGEX MATCHALL "<qresource[^>]*>" sections "${text}")
list(LENGTH sections section_count)
if(NOT section_count EQUAL 1 OR NOT sections MATCHES "^<qresource prefix=\"(/[^\"]*)\">$")
  message(FATAL_ERROR "${QRC}: expected one <qresource prefix=\"/...\">")
endif()
set(prefix ${CMAKE_MATCH_1})
if(NOT prefix MATCHES "/$")
  string(APPEND prefix "/")
endif()
string(REGEX MATCHALL "<file[ >][^<]*</file>" entries "${text}")
set(rows "")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^<file alias=\"([A-Za-z0-9._/-]+)\">([^<]+)</file>$")
    message(FATAL_ERROR "${QRC}: an entry without a plain alias: ${entry}")
  endif()
  set(alias ${CMAKE_MATCH_1})
  set(file ${CMAKE_MATCH_2})
  file(SIZE ${file} size)
  file(SHA256 ${file} sha256)
  string(APPEND rows "    {\":${prefix}${alias}\", ${size}, \"${sha256}\"},\n")
endforeach()
if(rows STREQUAL "")
  message(FATAL_ERROR "${QRC}: no files")
endif()
get_filename_component(qrc_name ${QRC} NAME)
file(WRITE ${OUTPUT} "// Made from ${qrc_name} when its files were compiled in: their sizes and SHA-256.
#include \"resourcedigests.h\"

namespace {

const ResourceDigest kDigests[] = {
${rows}};
[[maybe_unused]] const bool kRegistered = registerResourceDigests(kDigests, sizeof kDigests / sizeof kDigests[0]);

} // namespace
")
