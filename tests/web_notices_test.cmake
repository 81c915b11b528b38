# The page shows a notice of everything its module was linked with: each file outside the module's
# own build that the link took code from (tools/build-web.sh lists them) is either one of the
# three libraries built from Debian's sources, whose COPYING and debian/copyright the page shows,
# or a file of an installed Debian package (emscripten's C and C++ libraries, compiler-rt,
# dlmalloc), whose copyright file the page shows; the C library also with musl's own COPYRIGHT.
#   cmake -DPAGE=... -DINPUTS=.../link-inputs.txt -DLIBRARY_SOURCES=... -DEMSCRIPTEN_ROOT=...
#         -P web_notices_test.cmake
cmake_minimum_required(VERSION 3.16)

file(READ ${PAGE} page)
# shown(<file> <out>): whether the page shows the whole file, as assemble.mjs escapes it.
function(shown file out)
  file(READ ${file} text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(FIND "${page}" "<pre>${text}</pre>" at)
  if(at EQUAL -1)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The prefix's archives, by the source package whose texts are their notice.
set(library_of_libogg.a libogg)
set(library_of_libvorbis.a libvorbis)
set(library_of_libvorbisenc.a libvorbis)
set(library_of_libmp3lame.a lame)
# Parts of a package with a notice of their own besides the package's copyright file.
set(own_notice_of_libc.a ${EMSCRIPTEN_ROOT}/system/lib/libc/musl/COPYRIGHT)

# The module's build: the folder of the list.
get_filename_component(own ${INPUTS} REALPATH)
get_filename_component(own ${own} DIRECTORY)
file(STRINGS ${INPUTS} inputs)
set(outside 0)
foreach(input IN LISTS inputs)
  string(FIND "${input}" "${own}/" at)
  if(at EQUAL 0)
    continue()  # GR_MUSIC's own objects and archives
  endif()
  math(EXPR outside "${outside} + 1")
  get_filename_component(name ${input} NAME)
  execute_process(COMMAND dpkg-query -S ${input} OUTPUT_VARIABLE owner RESULT_VARIABLE status
                  ERROR_QUIET)
  if(status EQUAL 0 AND owner MATCHES "^([^:, \n]+)")
    set(package ${CMAKE_MATCH_1})
    get_filename_component(copyright /usr/share/doc/${package}/copyright REALPATH)
    if(NOT EXISTS ${copyright})
      message(SEND_ERROR "${input}, of ${package}, is in the module; the package has no copyright file")
      continue()
    endif()
    shown(${copyright} ok)
    if(NOT ok)
      message(SEND_ERROR "${input}, of ${package}, is in the module, but the page does not show "
                         "${copyright}")
    endif()
    if(DEFINED own_notice_of_${name})
      shown(${own_notice_of_${name}} ok)
      if(NOT ok)
        message(SEND_ERROR "${input} is in the module, but the page does not show "
                           "${own_notice_of_${name}}")
      endif()
    endif()
  elseif(DEFINED library_of_${name})
    # The tree it was built from, by the page's titles: "libogg-1.3.5-3 (Debian source package)".
    string(REGEX MATCH "<h3>${library_of_${name}}-[0-9][^ <]* \\(Debian source package\\)" title
           "${page}")
    string(REGEX REPLACE "^<h3>([^ ]+) .*$" "\\1" tree "${title}")
    foreach(text COPYING debian/copyright)
      set(ok FALSE)
      if(tree AND EXISTS ${LIBRARY_SOURCES}/${tree}/${text})
        shown(${LIBRARY_SOURCES}/${tree}/${text} ok)
      endif()
      if(NOT ok)
        message(SEND_ERROR "${input} is in the module, but the page does not show the "
                           "${text} of ${library_of_${name}}'s source (${LIBRARY_SOURCES})")
      endif()
    endforeach()
  else()
    message(SEND_ERROR "${input} is in the module; it is no Debian package's, and this test knows "
                       "no notice of it")
  endif()
endforeach()
# A list read wrongly would pass everything above.
if(outside LESS 5)
  message(SEND_ERROR "${INPUTS} names ${outside} files outside the module's build; the C and C++ "
                     "libraries and the three audio libraries alone are more")
endif()
