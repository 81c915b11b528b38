# The texts that ship name the digest the build accepts, and each platform's rendering holds
# only what applies there.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DSHA1=... -DREFERENCE_SHA1=... -DVERSION=...
#         -P shipped_texts_test.cmake
cmake_minimum_required(VERSION 3.16)

function(expect_contains what text needle)
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${what} lacks \"${needle}\"")
  endif()
endfunction()
function(expect_lacks what text needle)
  string(FIND "${text}" "${needle}" at)
  if(NOT at EQUAL -1)
    message(SEND_ERROR "${what} has \"${needle}\"")
  endif()
endfunction()

# expect_texts(<dir> <digest> <bytes> <is-reference>): Usage.txt and GR_MUSIC.1 of a configured build.
function(expect_texts dir digest bytes reference)
  file(READ ${dir}/Usage.txt usage)
  file(READ ${dir}/GR_MUSIC.1 man)
  expect_contains(${dir}/Usage.txt "${usage}" "\n    ${digest}\n")
  expect_contains(${dir}/GR_MUSIC.1 "${man}" "\n.B ${digest}\n")
  # The size too, as the package's own test reads it back (debian/tests/installed-tool).
  expect_contains(${dir}/Usage.txt "${usage}" "\nand whose size is ${bytes} bytes.")
  expect_contains(${dir}/GR_MUSIC.1 "${man}" "\n.B ${bytes}\nbytes.")
  # No other digest anywhere, in either case.
  string(REGEX MATCHALL "[0-9a-fA-F]+" words "${usage}${man}")
  foreach(word IN LISTS words)
    string(LENGTH "${word}" length)
    string(TOLOWER "${word}" word)
    if(length EQUAL 40 AND NOT word STREQUAL digest)
      message(SEND_ERROR "${dir}: the texts name ${word}, not only ${digest}")
    endif()
  endforeach()
  string(FIND "${usage}" "THIS IS A TEST BUILD" test_note)
  if(reference)
    if(test_note EQUAL -1 OR test_note GREATER 1500)
      message(SEND_ERROR "${dir}/Usage.txt of a reference build does not say near its top "
                         "that it is a test build")
    endif()
  else()
    expect_lacks(${dir}/Usage.txt "${usage}" "TEST BUILD")
    expect_lacks(${dir}/GR_MUSIC.1 "${man}" "test build")
  endif()
endfunction()

# This build.
string(TOLOWER "${SHA1}" sha1)
if(sha1 STREQUAL REFERENCE_SHA1)
  expect_texts(${BUILD_DIR} ${sha1} ${BYTES} TRUE)
else()
  expect_texts(${BUILD_DIR} ${sha1} ${BYTES} FALSE)
endif()

# A build for another digest, given in capitals, configured only, in a scratch folder.
set(other_digest 0123456789ABCDEF0123456789ABCDEF01234567)
string(TOLOWER ${other_digest} other_lower)
set(scratch ${BUILD_DIR}/shipped-texts-other)
file(REMOVE_RECURSE ${scratch})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${scratch} -DGR_MUSIC_TESTS=OFF
                        -DGR_MUSIC_SHA1=${other_digest} -DGR_MUSIC_BYTES=123456789
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring for another digest failed: ${errors}")
endif()
expect_texts(${scratch} ${other_lower} 123456789 FALSE)
file(REMOVE_RECURSE ${scratch})

# The Windows and Linux renderings: each without what applies only to the other.
find_program(AWK NAMES awk mawk gawk REQUIRED)
# render(<out> <tags> <digest> <source file>)
function(render out tags digest source)
  execute_process(COMMAND ${AWK} -v "tags=${tags}" -v sha1=${digest} -v prefix=/usr
                          -v version=${VERSION} -f ${SOURCE_DIR}/tools/render-text.awk ${source}
                  OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "rendering ${source} for ${tags} failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
foreach(platform linux windows)
  render(text_${platform} "${platform} reference" ${sha1} ${SOURCE_DIR}/doc/Usage.in.txt)
endforeach()
foreach(linux_only "cmake --install" "taskset" "sha1sum music.dat" "Reinstall those libraries")
  expect_lacks("the Windows Usage.txt" "${text_windows}" "${linux_only}")
  expect_contains("the Linux Usage.txt" "${text_linux}" "${linux_only}")
endforeach()
foreach(windows_only "Extract WAV.bat" "certutil -hashfile music.dat SHA1"
        "Get-FileHash -Algorithm SHA1 music.dat" ".\\GR_MUSIC.exe" "$LASTEXITCODE"
        "Copy as path" "C:\\Program Files")
  expect_lacks("the Linux Usage.txt" "${text_linux}" "${windows_only}")
  expect_contains("the Windows Usage.txt" "${text_windows}" "${windows_only}")
endforeach()
# The Linux tarballs' rendering (tag tarball) names the folder the program lies in, not where
# an install puts it, and says the encoder is built in; its manual page names no installed path.
render(text_tarball "linux tarball reference" ${sha1} ${SOURCE_DIR}/doc/Usage.in.txt)
render(man_tarball "linux tarball reference" ${sha1} ${SOURCE_DIR}/doc/GR_MUSIC.1.in)
foreach(install_only "cmake --install" "/usr/share/doc/gr-music" "Reinstall those libraries")
  expect_lacks("the tarballs' Usage.txt" "${text_tarball}" "${install_only}")
endforeach()
expect_lacks("the tarballs' GR_MUSIC.1" "${man_tarball}" "share/doc/gr")
foreach(tarball_only "~/GR_MUSIC-${VERSION}-linux-x86_64/GR_MUSIC" "~/.local/bin"
        "encoder built into GR_MUSIC" "tools/build-linux.sh DIGEST")
  expect_contains("the tarballs' Usage.txt" "${text_tarball}" "${tarball_only}")
  expect_lacks("the Linux Usage.txt" "${text_linux}" "${tarball_only}")
endforeach()
# Both say why an unquoted path with spaces shows the usage text, and that a folder's path
# gives "Error reading".
foreach(platform linux windows)
  expect_contains("the ${platform} Usage.txt" "${text_${platform}}" "without quotes")
  expect_contains("the ${platform} Usage.txt" "${text_${platform}}" "path names a folder")
endforeach()
# The Windows rendering starts with Windows: its first section is the launchers'.
string(REGEX MATCH "\n([^\n]+)\n---+\n" first_section "${text_windows}")
if(NOT CMAKE_MATCH_1 MATCHES "launcher")
  message(SEND_ERROR "the Windows Usage.txt starts with the section \"${CMAKE_MATCH_1}\"")
endif()

# A build for another digest, whole: the reference build's text with only its test-build lines
# taken out and the other digest in. Which lines those are comes from the source, marked there
# by a count of its %if and %endif lines, not by the renderer's own rules: a line the renderer
# keeps or drops wrongly, at any depth, shows as a difference.
set(marker "<<reference build only>>")
set(marking [[
  $1 == "%if" {
    depth++
    if ($2 == "!reference") { print "a %if !reference at line " NR > "/dev/stderr"; exit 3 }
    if ($2 == "reference" && !inside) inside = depth
  }
  $1 == "%else" && inside == depth { print "a %else of %if reference at line " NR > "/dev/stderr"; exit 3 }
  $1 == "%endif" { if (inside == depth) inside = 0; depth-- }
  {
    directive = $1 == "%if" || $1 == "%else" || $1 == "%endif"
    print (inside && !directive ? marker : "") $0
  }
]])
set(scratch ${BUILD_DIR}/shipped-texts-whole)
file(MAKE_DIRECTORY ${scratch})
foreach(case "linux Usage.in.txt" "windows Usage.in.txt" "linux GR_MUSIC.1.in")
  separate_arguments(case)
  list(GET case 0 platform)
  list(GET case 1 source)
  execute_process(COMMAND ${AWK} -v "marker=${marker}" "${marking}" ${SOURCE_DIR}/doc/${source}
                  OUTPUT_FILE ${scratch}/marked-${source} RESULT_VARIABLE status
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    # The expected text below cannot be derived from the reference build's then.
    message(FATAL_ERROR "doc/${source}: ${errors}")
  endif()
  render(marked "${platform} reference" ${REFERENCE_SHA1} ${scratch}/marked-${source})
  string(FIND "${marked}" "${marker}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "the ${platform} doc/${source} has no test-build lines")
  endif()
  string(REGEX REPLACE "${marker}[^\n]*\n" "" expected "${marked}")
  string(REPLACE "${REFERENCE_SHA1}" "${other_lower}" expected "${expected}")
  render(actual "${platform}" ${other_lower} ${SOURCE_DIR}/doc/${source})
  if(NOT actual STREQUAL expected)
    file(WRITE ${scratch}/${platform}-${source}.expected "${expected}")
    file(WRITE ${scratch}/${platform}-${source}.actual "${actual}")
    execute_process(COMMAND diff ${scratch}/${platform}-${source}.expected
                            ${scratch}/${platform}-${source}.actual OUTPUT_VARIABLE difference)
    message(SEND_ERROR "doc/${source} for ${platform} and another digest is not the reference "
                       "build's text less its test-build lines:\n${difference}")
  endif()
endforeach()
