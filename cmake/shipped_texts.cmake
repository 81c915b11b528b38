# Usage.txt and the manual page, rendered from their one source each (doc/*.in) for this
# platform and this build's digest and size by tools/render-text.awk.
find_program(GR_MUSIC_AWK NAMES awk mawk gawk REQUIRED)
set(GR_MUSIC_RENDER_SCRIPT ${CMAKE_SOURCE_DIR}/tools/render-text.awk)

string(TOLOWER "${GR_MUSIC_SHA1}" GR_MUSIC_SHA1_TEXT)
# A build for the reference file is a test build and says so.
set(GR_MUSIC_TEXT_BUILD_TAGS "")
if(GR_MUSIC_SHA1_TEXT STREQUAL GR_MUSIC_REFERENCE_SHA1)
  set(GR_MUSIC_TEXT_BUILD_TAGS reference)
endif()
# A build for a release's own folder adds its tag: "tarball", the Linux tarballs'
# (tools/build-linux.sh), whose texts name no installed paths.
set(GR_MUSIC_TEXT_EXTRA_TAGS "" CACHE STRING "More tags for the shipped texts: tarball")
if(WIN32)
  set(GR_MUSIC_TEXT_TAGS "windows ${GR_MUSIC_TEXT_BUILD_TAGS} ${GR_MUSIC_TEXT_EXTRA_TAGS}")
else()
  set(GR_MUSIC_TEXT_TAGS "linux ${GR_MUSIC_TEXT_BUILD_TAGS} ${GR_MUSIC_TEXT_EXTRA_TAGS}")
endif()

# render_text_for(<tags> <source> <output> <prefix>): for the platform and build the tags name
# (the tests render the other platform's text with it), at configure time, again whenever the
# source changes.
function(render_text_for tags source output prefix)
  execute_process(
    COMMAND ${GR_MUSIC_AWK} -v "tags=${tags}" -v "sha1=${GR_MUSIC_SHA1_TEXT}"
            -v "bytes=${GR_MUSIC_BYTES_VALUE}" -v "prefix=${prefix}"
            -v "version=${PROJECT_VERSION}" -f ${GR_MUSIC_RENDER_SCRIPT} ${source}
    OUTPUT_FILE ${output} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Could not render ${source} (status ${status}).")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source}
                                                                ${GR_MUSIC_RENDER_SCRIPT})
endfunction()

# render_text(<source> <output> <prefix>): for this platform and this build.
function(render_text source output prefix)
  render_text_for("${GR_MUSIC_TEXT_TAGS}" ${source} ${output} "${prefix}")
endfunction()

set(GR_MUSIC_USAGE_TEXT ${CMAKE_BINARY_DIR}/Usage.txt)
set(GR_MUSIC_MAN_PAGE ${CMAKE_BINARY_DIR}/GR_MUSIC.1)
render_text(${CMAKE_SOURCE_DIR}/doc/Usage.in.txt ${GR_MUSIC_USAGE_TEXT} "${CMAKE_INSTALL_PREFIX}")
render_text(${CMAKE_SOURCE_DIR}/doc/GR_MUSIC.1.in ${GR_MUSIC_MAN_PAGE} "${CMAKE_INSTALL_PREFIX}")

# The texts name where the install puts them, and `cmake --install --prefix` may choose another
# prefix than the configured one: they are rendered again for the prefix actually installed to.
install(CODE "
  foreach(_text Usage.txt GR_MUSIC.1)
    if(_text STREQUAL Usage.txt)
      set(_source \"${CMAKE_SOURCE_DIR}/doc/Usage.in.txt\")
    else()
      set(_source \"${CMAKE_SOURCE_DIR}/doc/GR_MUSIC.1.in\")
    endif()
    execute_process(
      COMMAND \"${GR_MUSIC_AWK}\" -v \"tags=${GR_MUSIC_TEXT_TAGS}\" -v \"sha1=${GR_MUSIC_SHA1_TEXT}\"
              -v \"bytes=${GR_MUSIC_BYTES_VALUE}\" -v \"prefix=\${CMAKE_INSTALL_PREFIX}\"
              -v \"version=${PROJECT_VERSION}\"
              -f \"${GR_MUSIC_RENDER_SCRIPT}\" \"\${_source}\"
      OUTPUT_FILE \"${CMAKE_BINARY_DIR}/install-texts/\${_text}\" RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR \"Could not render \${_source}\")
    endif()
  endforeach()
")
install(FILES ${CMAKE_BINARY_DIR}/install-texts/Usage.txt DESTINATION share/doc/gr-music)
install(FILES ${CMAKE_BINARY_DIR}/install-texts/GR_MUSIC.1 DESTINATION share/man/man1)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-texts)
