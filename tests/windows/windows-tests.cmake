# The native tests cross-built for Windows and run under Wine, plus the
# Windows platform layer's own tests and the small Windows programs they start.

# GoogleTest from the sources Debian ships with libgtest-dev.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(QM_NATIVE_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/native)

# Whole test files that do not apply to Windows: they test the Linux layer
# itself and start their fixtures with POSIX calls.
set(QM_WINDOWS_SKIPPED_TEST_FILES
  # archive install: execute bits, links and FIFOs, fsuid, file size limits, fork/kill, zip and python3
  archive_install_posix_test.cpp
  # installs killed at random moments by a forked child (SIGKILL)
  install_crash_test.cpp
  # the bridge under a real thread-creation failure: a Linux probe program
  bridge_posix_test.cpp
  # the parts of module tests that need POSIX: FIFOs, other users' files, file
  # size limits, execute bits and fsuid, fork/kill, a TLS server from openssl
  download_posix_test.cpp
  http_client_posix_test.cpp
  version_file_posix_test.cpp
  # strerror texts in the C and a Chinese glibc locale
  os_error_test.cpp
  # the POSIX staging: links, FIFOs and fsuid at the final name, the prefix
  # with a backslash (the Windows staging has its own cases in tests/windows)
  staged_file_test.cpp
  # the game started with execv, script and ELF fixtures, Wine as the PE runner
  launch_test.cpp
  # the /proc process list and its image-name rules
  process_check_test.cpp
  # the freedesktop desktop entry, icon theme folder, desktop-file-validate and gio
  desktop_shortcut_test.cpp
)

# Test suites that do not apply to Windows, in files that otherwise do.
set(QM_WINDOWS_SKIPPED_SUITES
  # archives made by Info-ZIP `zip` and Python at test time: Linux programs the
  # test cannot start from inside Wine (quillmere-cli's Wine case covers them)
  ZipRealTools
)

# Single cases that check Linux-only behaviour, in suites that otherwise run.
set(QM_WINDOWS_SKIPPED_TESTS
  # the exact Linux error of a failure (EISDIR, ENOTDIR, EEXIST, ENOENT, ...);
  # Windows reports its own code for the same failure (tests/windows checks those)
  VersionFile.SaveFailuresReportTheSystemErrorAndLeaveNothing
  # symbolic links: a privilege on Windows, and mingw's libstdc++ cannot make them
  VersionFile.FoldersAndLinks
  DownloadUpdate.PlantedLinkAtTheArchiveNameIsNotFollowed
  # TMPDIR and permission bits make the temporary folder unwritable
  DownloadUpdate.UnwritableTempFolder
  # archives or expectations made at test time by `zip` and `python3`, Linux
  # programs a test inside Wine cannot start (the quillmere-cli Wine case
  # installs both tools' archives)
  DownloadUpdate.DeclaredLengthInFullThenInstalled
  DownloadUpdate.ChunkedTransferOnlySendsTheFinalHundred
  DownloadUpdate.EventFailures
  DownloadUpdate.VersionThatCannotBeSavedRejectsTheCall
  DownloadUpdate.PublicBodyInstallsIntoTheInstallDirectory
  DownloadUpdate.WatchSeesEveryByteAndChangesNothingElse
  ZipNames.CodePage437MatchesPython
  ZipNames.Utf8FlagReplacesBadSequencesLikePython
  # environment names ignore letter case on Windows: HTTP_PROXY and http_proxy
  # are one variable (tests/windows checks the Windows proxy setting)
  HttpClient.ProxyVariables
)

file(GLOB QM_TEST_SOURCES CONFIGURE_DEPENDS ${QM_NATIVE_TESTS}/*.cpp)
foreach(skipped IN LISTS QM_WINDOWS_SKIPPED_TEST_FILES)
  list(REMOVE_ITEM QM_TEST_SOURCES ${QM_NATIVE_TESTS}/${skipped})
endforeach()
file(GLOB QM_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)

add_executable(quillmere_tests ${QM_TEST_SOURCES} ${QM_WINDOWS_TEST_SOURCES})
target_include_directories(quillmere_tests PRIVATE ${QM_NATIVE_TESTS} ${QM_NATIVE_TESTS}/support/windows)
target_link_libraries(quillmere_tests PRIVATE quillmere_core quillmere_cli gtest gtest_main gmock PkgConfig::BROTLIENC ws2_32)
target_compile_definitions(quillmere_tests PRIVATE
  QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QM_BINARY_DIR="${CMAKE_BINARY_DIR}")

# Small programs the Windows tests start: one that records how it was started.
add_executable(qm_record_start ${CMAKE_CURRENT_SOURCE_DIR}/windows/programs/record_start.cpp)
target_compile_definitions(quillmere_tests PRIVATE
  QM_RECORD_START_EXE="$<TARGET_FILE:qm_record_start>")

# One CTest entry per test suite, each one Wine process; the suite names are
# read from the sources.
set(QM_WINE_RUN ${CMAKE_SOURCE_DIR}/tools/windows/wine-run.sh)
set(QM_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
# One prefix per ctest run, its wineserver and services up before the first
# test and stopped after the last.
set(QM_WINE_PREFIX_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine-prefix.sh)
add_test(NAME windows.wine-prefix-up COMMAND sh ${QM_WINE_PREFIX_SCRIPT} up ${QM_WINE_PREFIX})
add_test(NAME windows.wine-prefix-down COMMAND sh ${QM_WINE_PREFIX_SCRIPT} down ${QM_WINE_PREFIX})
set_tests_properties(windows.wine-prefix-up PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(windows.wine-prefix-down PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)

set(QM_SUITES)
foreach(src IN LISTS QM_TEST_SOURCES QM_WINDOWS_TEST_SOURCES)
  file(STRINGS ${src} lines REGEX "^TEST(_F|_P)?\\(")
  foreach(line IN LISTS lines)
    if(line MATCHES "^TEST(_F|_P)?\\(([A-Za-z0-9_]+)")
      list(APPEND QM_SUITES ${CMAKE_MATCH_2})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES QM_SUITES)
foreach(skipped IN LISTS QM_WINDOWS_SKIPPED_SUITES)
  list(REMOVE_ITEM QM_SUITES ${skipped})
endforeach()
foreach(suite IN LISTS QM_SUITES)
  set(filter "${suite}.*:*/${suite}.*")
  set(skipped_here)
  foreach(skipped IN LISTS QM_WINDOWS_SKIPPED_TESTS)
    if(skipped MATCHES "^${suite}\\.")
      list(APPEND skipped_here ${skipped})
    endif()
  endforeach()
  if(skipped_here)
    list(JOIN skipped_here ":" negative)
    string(APPEND filter "-${negative}")
  endif()
  add_test(NAME windows.${suite}
    COMMAND ${QM_WINE_RUN} ${QM_WINE_PREFIX} $<TARGET_FILE:quillmere_tests> --gtest_filter=${filter})
  set_tests_properties(windows.${suite} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600)
endforeach()

# quillmere-cli.exe itself: updates from a loopback server on this side,
# launches a stand-in game, sees it running.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# quillmere-publish of the Linux build, when given: it checks a signature made here.
set(QM_HOST_PUBLISH "" CACHE FILEPATH "quillmere-publish built for the build machine")
set(QM_HOST_PUBLISH_ARG)
if(QM_HOST_PUBLISH)
  set(QM_HOST_PUBLISH_ARG --linux-publish ${QM_HOST_PUBLISH})
endif()
add_test(NAME windows.quillmere_cli
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/cli_e2e.py
    --cli $<TARGET_FILE:quillmere-cli> --game $<TARGET_FILE:qm_record_start>
    --prefix ${QM_WINE_PREFIX} --wine-run ${QM_WINE_RUN} --publish $<TARGET_FILE:quillmere-publish>
    ${QM_HOST_PUBLISH_ARG})
# Alone: its stand-in game is a Zentha.exe the process tests would see.
set_tests_properties(windows.quillmere_cli PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 900 RUN_SERIAL TRUE)
