# Windows test programs and the Wine prefix their tests share.
#
# qm_windows_test_program(<name> <source.c>...)
#   Builds <build>/windows-test-programs/<name>.exe from C sources with
#   mingw-w64 (a normal executable in a Windows cross-build) and sets
#   QM_WINDOWS_TEST_PROGRAM_<name> to its path in the caller's scope.
#   Sources use wmain (built with -municode).
#
# qm_wine_prefix_fixture()
#   Adds the ctest fixture `wine_prefix`: one throwaway WINEPREFIX at
#   QM_WINE_PREFIX, made and warmed once per ctest run (wineboot, a persistent
#   wineserver, no dialogs) and removed after the last test that needs it.
#   Give Wine tests `FIXTURES_REQUIRED wine_prefix`; no other test pays for it.
#
# QM_WINE_TESTS is true when both the cross compiler and Wine were found.

include_guard(GLOBAL)

set(QM_WINDOWS_TEST_PROGRAM_DIR ${CMAKE_BINARY_DIR}/windows-test-programs)
set(QM_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(QM_WINE_PREFIX_SCRIPT ${CMAKE_SOURCE_DIR}/tests/windows/wine-prefix.sh)

if(WIN32)
  set(QM_WINE_TESTS FALSE)
else()
  find_program(QM_MINGW_CC x86_64-w64-mingw32-gcc)
  find_program(QM_WINE_PROGRAM wine)
  if(QM_MINGW_CC AND QM_WINE_PROGRAM)
    set(QM_WINE_TESTS TRUE)
  else()
    set(QM_WINE_TESTS FALSE)
    message(WARNING "Wine tests left out: needs x86_64-w64-mingw32-gcc (gcc-mingw-w64-x86-64) and wine")
  endif()
endif()

function(qm_windows_test_program name)
  set(sources ${ARGN})
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set(out ${QM_WINDOWS_TEST_PROGRAM_DIR}/${name}.exe)
  if(WIN32)
    add_executable(${name} ${sources})
    target_compile_options(${name} PRIVATE -municode)
    target_link_options(${name} PRIVATE -municode)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_WINDOWS_TEST_PROGRAM_DIR})
  else()
    if(NOT QM_MINGW_CC)
      return()
    endif()
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_WINDOWS_TEST_PROGRAM_DIR}
      COMMAND ${QM_MINGW_CC} -municode -O2 -Wall -Wextra -o ${out} ${sources}
      DEPENDS ${sources}
      COMMENT "Building Windows test program ${name}.exe"
      VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${out})
  endif()
  set(QM_WINDOWS_TEST_PROGRAM_${name} ${out} PARENT_SCOPE)
endfunction()

function(qm_wine_prefix_fixture)
  if(TEST wine_prefix_up)
    return()
  endif()
  add_test(NAME wine_prefix_up COMMAND sh ${QM_WINE_PREFIX_SCRIPT} up ${QM_WINE_PREFIX})
  add_test(NAME wine_prefix_down COMMAND sh ${QM_WINE_PREFIX_SCRIPT} down ${QM_WINE_PREFIX})
  set_tests_properties(wine_prefix_up PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
  set_tests_properties(wine_prefix_down PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 60)
endfunction()
