# qor_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [WORKING_DIRECTORY dir])
# One GoogleTest program, run as one ctest test. On the Windows targets it runs under Wine in the
# build's private Wine prefix (fixture wine_prefix).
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
      ENVIRONMENT "WINEPREFIX=${QOR_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;LANG=C.UTF-8;LC_ALL=C.UTF-8"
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

# qor_add_e2e(<name> COMMAND ... [LABELS ...] [TIMEOUT s]): an end-to-end test run from the
# programs' folder, in the build's private Wine prefix.
function(qor_add_e2e name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND} WORKING_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
  qor_set_test_env(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "e2e;${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# qor_add_fuzzer(<name> SOURCES ... [LIBS ...] CORPUS <dir> SECONDS <n>): a libFuzzer target of
# the native build, and a bounded run of it over a copy of its seed corpus as a ctest test.
function(qor_add_fuzzer name)
  if(WIN32)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(_work "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-run.sh $<TARGET_FILE:${name}> "${F_CORPUS}" "${_work}"
            ${F_SECONDS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()

# qor_add_bench(<name> SOURCES ... [LIBS ...]): a benchmark program; bench/run.sh runs them all.
function(qor_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} qor_bench_support)
  if(WIN32)
    target_link_options(${name} PRIVATE -mconsole)
  endif()
endfunction()

# Adds every subfolder of the calling folder that has a CMakeLists.txt, in name order.
function(qor_add_area_subdirectories)
  file(GLOB _areas LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
       "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _areas)
  foreach(area IN LISTS _areas)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt")
      add_subdirectory(${area})
    endif()
  endforeach()
endfunction()
