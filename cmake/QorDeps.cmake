# Imported targets for the dependencies: qor::crypto, qor::tinyxml, GTest::gtest(_main), GTest::gmock.
# Windows targets use the static builds that scripts/bootstrap.sh keeps in its cache; the native
# build uses Debian's own packages of the same sources.
if(WIN32)
  if(DEFINED ENV{QOR_DEPS_CACHE})
    set(QOR_DEPS_CACHE "$ENV{QOR_DEPS_CACHE}")
  else()
    set(QOR_DEPS_CACHE /var/cache/qor-deps)
  endif()
  set(_env "${QOR_DEPS_CACHE}/deps.env")
  if(NOT EXISTS "${_env}")
    message(FATAL_ERROR "No dependency cache at ${QOR_DEPS_CACHE}: run scripts/bootstrap.sh first")
  endif()
  file(STRINGS "${_env}" _lines)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([A-Z_]+)=(.*)$")
      set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(_ossl "${QOR_DEPS_CACHE}/openssl-${QOR_OPENSSL_VERSION}-${QOR_TRIPLET}")
  set(_txml "${QOR_DEPS_CACHE}/tinyxml-${QOR_TINYXML_VERSION}-${QOR_TRIPLET}")
  set(_gtest "${QOR_DEPS_CACHE}/googletest-${QOR_GTEST_VERSION}-${QOR_TRIPLET}")

  add_library(qor::crypto STATIC IMPORTED GLOBAL)
  set_target_properties(qor::crypto PROPERTIES
    IMPORTED_LOCATION "${_ossl}/lib/libcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_ossl}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;user32;advapi32")

  add_library(qor::tinyxml STATIC IMPORTED GLOBAL)
  set_target_properties(qor::tinyxml PROPERTIES
    IMPORTED_LOCATION "${_txml}/lib/libtinyxml.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_txml}/include"
    INTERFACE_COMPILE_DEFINITIONS TIXML_USE_STL)

  foreach(_lib gtest gtest_main gmock gmock_main)
    add_library(GTest::${_lib} STATIC IMPORTED GLOBAL)
    set_target_properties(GTest::${_lib} PROPERTIES
      IMPORTED_LOCATION "${_gtest}/lib/lib${_lib}.a"
      INTERFACE_INCLUDE_DIRECTORIES "${_gtest}/include")
  endforeach()
  set_property(TARGET GTest::gtest_main PROPERTY INTERFACE_LINK_LIBRARIES GTest::gtest)
  set_property(TARGET GTest::gmock PROPERTY INTERFACE_LINK_LIBRARIES GTest::gtest)
else()
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
  add_library(qor::crypto ALIAS OpenSSL::Crypto)
  find_library(QOR_TINYXML_LIB NAMES libtinyxml.a tinyxml REQUIRED)
  add_library(qor::tinyxml UNKNOWN IMPORTED GLOBAL)
  set_target_properties(qor::tinyxml PROPERTIES
    IMPORTED_LOCATION "${QOR_TINYXML_LIB}"
    INTERFACE_COMPILE_DEFINITIONS TIXML_USE_STL)
  find_package(GTest REQUIRED)
endif()
