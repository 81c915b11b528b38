# The version is written once, in CMakeLists.txt's project(); everything that states it must
# agree: what the build renders from it (the banner, Usage.txt, the manual page, the Windows
# manifest and version numbers), the release scripts' artefact names, the Debian changelog, and
# any file in the tree that still writes a version by hand, the documents' prose included.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DVERSION=... -DTOOL=... -P release_version_test.cmake
cmake_minimum_required(VERSION 3.16)

# 1.1, 1.1.0 and 1.1.0.0 are one version.
function(four_parts out version)
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  string(REPLACE ";" "." parts "${parts}")
  set(${out} "${parts}" PARENT_SCOPE)
endfunction()
four_parts(expected "${VERSION}")

# Each way a version is written, and how to take the number out of it.
set(forms
  "GR_MUSIC-[0-9]+(\\.[0-9]+)+-" "^GR_MUSIC-([0-9.]+)-$"  # the artefacts' names
  "gr-music[a-z-]*_[0-9]+(\\.[0-9]+)+[-.]" "^gr-music[a-z-]*_([0-9.]+)[-.]$"  # the Debian packages'
  "Extractor v[0-9]+(\\.[0-9]+)+" "^Extractor v([0-9.]+)$"  # the banner
  "GR_MUSIC [0-9]+(\\.[0-9]+)+" "^GR_MUSIC ([0-9.]+)$"  # the manual page's header, prose
  "name=\"GR_MUSIC\" version=\"[0-9.]+\"" "^.*version=\"([0-9.]+)\"$"  # the manifest
  "VERSION[A-Z_]* [0-9]+, *[0-9]+, *[0-9]+, *[0-9]+" "^[A-Z_]+ (.*)$"  # Windows resources
  "Version\", \"[0-9.]+\"" "^.*\"([0-9.]+)\"$"
  "GR_MUSIC_VERSION \"[0-9.]+\"" "^.*\"([0-9.]+)\"$"  # driver/version.h
  "\"gr-music-web-tests\",[ \n]*\"version\": \"[0-9.]+\"" "^.*\"([0-9.]+)\"$"  # npm's
  # Prose: "the release files of version 1.1", "the current version is 1.1" (not "ID3 version 1.1").
  "[a-z][ \n]+version[ \n]+(is[ \n]+)?[0-9]+(\\.[0-9]+)+" "^.*[ \n]([0-9.]+)$")

# check_text(<what> <text> <minimum>): every version in the text is this one, and at least
# <minimum> versions are there.
function(check_text what text minimum)
  set(found 0)
  set(forms_left ${forms})
  while(forms_left)
    list(POP_FRONT forms_left form number)
    string(REGEX MATCHALL "${form}" mentions "${text}")
    foreach(mention IN LISTS mentions)
      string(REGEX REPLACE "${number}" "\\1" stated "${mention}")
      string(REGEX REPLACE ", *" "." stated "${stated}")
      four_parts(stated "${stated}")
      if(NOT stated STREQUAL expected)
        message(SEND_ERROR "${what} says \"${mention}\", but CMakeLists.txt's version is ${VERSION}")
      endif()
      math(EXPR found "${found} + 1")
    endforeach()
  endwhile()
  if(found LESS minimum)
    message(SEND_ERROR "${what} states the version ${found} times, expected at least ${minimum}")
  endif()
endfunction()

# The Debian changelog: its newest entry's upstream version. Older entries keep theirs.
file(STRINGS ${SOURCE_DIR}/packaging/deb/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^gr-music \\(([^)]+)-[^)-]+\\) ")
  message(SEND_ERROR "packaging/deb/debian/changelog starts with \"${changelog_top}\"")
endif()
four_parts(debian "${CMAKE_MATCH_1}")
if(NOT debian STREQUAL expected)
  message(SEND_ERROR "packaging/deb/debian/changelog's newest entry is ${CMAKE_MATCH_1}, but "
                     "CMakeLists.txt's version is ${VERSION}")
endif()

# The release scripts' version and artefact names, from tools/release-lib.sh.
execute_process(
  COMMAND bash -c [[source tools/release-lib.sh && printf '%s\n' "$version" "$release_zip" \
                      "$release_source" "$release_page" "${release_debs[@]}"]]
  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE release RESULT_VARIABLE status
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(SEND_ERROR "tools/release-lib.sh: ${errors}")
endif()
string(REGEX MATCH "^[^\n]+" release_version "${release}")
if(NOT release_version STREQUAL VERSION)
  message(SEND_ERROR "tools/release-lib.sh reads the version ${release_version}")
endif()
check_text("tools/release-lib.sh's artefact names" "${release}" 8)

# The banner of this build's GR_MUSIC.
execute_process(COMMAND ${TOOL} OUTPUT_VARIABLE banner RESULT_VARIABLE status)
string(REGEX REPLACE "\n.*" "" banner "${banner}")
if(NOT banner STREQUAL "Gloamreach Music Extractor v${VERSION}")
  message(SEND_ERROR "GR_MUSIC's first line is \"${banner}\"")
endif()

# What this build rendered and configured from the version.
foreach(rendered_minimum Usage.txt:2 GR_MUSIC.1:2 generated/driver/version.h:2
        generated/driver/GR_MUSIC.exe.manifest:1)
  string(REPLACE ":" ";" rendered_minimum "${rendered_minimum}")
  list(GET rendered_minimum 0 rendered)
  list(GET rendered_minimum 1 minimum)
  file(READ ${BUILD_DIR}/${rendered} text)
  check_text("${BUILD_DIR}/${rendered}" "${text}" ${minimum})
endforeach()

# Every file of the tree, but the changelog's older entries.
execute_process(COMMAND git ls-files WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE files RESULT_VARIABLE status ERROR_QUIET)
if(status EQUAL 0)
  string(REGEX REPLACE "\n$" "" files "${files}")
  string(REPLACE "\n" ";" files "${files}")
else()
  # An unpacked source archive: no git. Not the libraries' sources, the artefacts, nor any
  # build tree (a folder with a CMakeCache.txt).
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
  list(FILTER files EXCLUDE REGEX "^(build-sources/|dist/|node_modules/)")
  set(build_trees ${files})
  list(FILTER build_trees INCLUDE REGEX "(^|/)CMakeCache\\.txt$")
  foreach(cache IN LISTS build_trees)
    string(REGEX REPLACE "CMakeCache\\.txt$" "" tree "${cache}")
    set(kept "")
    foreach(name IN LISTS files)
      string(FIND "${name}" "${tree}" at)
      if(NOT at EQUAL 0)
        list(APPEND kept "${name}")
      endif()
    endforeach()
    set(files ${kept})
  endforeach()
endif()
list(FILTER files EXCLUDE REGEX "^packaging/deb/debian/changelog$|\\.png$")
foreach(name IN LISTS files)
  if(IS_SYMLINK ${SOURCE_DIR}/${name} OR NOT EXISTS ${SOURCE_DIR}/${name})
    continue()
  endif()
  file(READ ${SOURCE_DIR}/${name} text)
  # The README and BUILDING.md name the release files, and so the version, in many places.
  set(minimum 0)
  if(name MATCHES "^(README|BUILDING)\\.md$")
    set(minimum 5)
  endif()
  check_text("${name}" "${text}" ${minimum})
endforeach()
