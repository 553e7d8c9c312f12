# qor_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [WORKING_DIRECTORY dir])
# One GoogleTest program, run as one ctest test. On win64 it runs under wine64 in the build's
# private Wine prefix (fixture wine_prefix); on win32 it is only built.
function(qor_add_gtest name)
  cmake_parse_arguments(T "" "WORKING_DIRECTORY" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(WIN32)
    target_link_options(${name} PRIVATE -mconsole)
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${T_WORKING_DIRECTORY}")
  qor_set_test_env(${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${T_LABELS}")
endfunction()

# Gives a test the private Wine prefix of this build (nothing on native builds).
function(qor_set_test_env test)
  if(WIN32)
    set_tests_properties(${test} PROPERTIES
      ENVIRONMENT "WINEPREFIX=${QOR_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml="
      FIXTURES_REQUIRED wine_prefix)
  endif()
endfunction()

if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(QOR_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  add_test(NAME wine_prefix_setup
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh init "${QOR_WINEPREFIX}")
  add_test(NAME wine_prefix_cleanup
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh stop "${QOR_WINEPREFIX}")
  set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine_prefix)
  set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine_prefix)
endif()
