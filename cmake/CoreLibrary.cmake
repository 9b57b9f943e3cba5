# The core: one static library per layer, each linking only the layers below
# it, so the link graph is the architecture:
#
#   quillmere_platform         platform/                 (Boost, OpenSSL, ICU, PCRE2, nlohmann-json)
#   quillmere_controlplane     shared/controlplane/      -> platform
#   quillmere_connectionstate  shared/connectionstate/   -> controlplane
#   quillmere_transport        tunnel/transport/         -> controlplane
#   quillmere_provider         tunnel/provider/          -> connectionstate, transport
#   quillmere_core             (interface)               -> every layer above
#
# Sources are found by folder, so a new file in a layer's folder needs no
# edit here; a new layer is one more quillmere_add_layer() call. The layers
# are position-independent: a plug-in links them into a shared object.
set(QUILLMERE_CORE_LAYERS)

# A target built on the core reuses the core's precompiled headers, when the
# build makes them.
function(quillmere_reuse_core_pch target)
  if(QUILLMERE_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM quillmere_platform)
  endif()
endfunction()

function(quillmere_add_layer name)
  cmake_parse_arguments(LAYER "" "" "DIRS;DEPENDS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS LAYER_DIRS)
    file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  add_library(${name} STATIC ${sources})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${name} PUBLIC ${LAYER_DEPENDS})
  if(NOT name STREQUAL "quillmere_platform")
    quillmere_reuse_core_pch(${name})
  endif()
  set(QUILLMERE_CORE_LAYERS ${QUILLMERE_CORE_LAYERS} ${name} PARENT_SCOPE)
endfunction()

quillmere_add_layer(quillmere_platform DIRS platform)
target_include_directories(quillmere_platform PUBLIC ${PROJECT_SOURCE_DIR})
# Asio and Beast are compiled once, in platform/runtime/asio_impl.cpp.
target_compile_definitions(quillmere_platform PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_LIB)
target_link_libraries(quillmere_platform PUBLIC
  Boost::headers Boost::url
  OpenSSL::SSL OpenSSL::Crypto
  nlohmann_json::nlohmann_json
  ICU::uc ICU::i18n
  PkgConfig::PCRE2
  # Libraries only: the headers are in /usr/include, and the pkg-config
  # flags (an extra include folder) would rebuild every file of the core.
  ${NGTCP2_LINK_LIBRARIES}
  ${MNL_LINK_LIBRARIES}
  ${SYSTEMD_LINK_LIBRARIES}
  Threads::Threads)
if(QUILLMERE_PRECOMPILED_HEADERS)
  target_precompile_headers(quillmere_platform PRIVATE
    <nlohmann/json.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/any_io_executor.hpp>)
endif()

# A development build (the build tree that the tests and scripts/run use)
# takes the overrides of whom the app trusts and where its service is from the
# environment (platform/core/development_overrides.hpp) and activates the
# tunnel service from wherever it runs; an installed build does neither.
option(QUILLMERE_DEVELOPMENT_BUILD "Development overrides from the environment; activation from any location" ON)
if(QUILLMERE_DEVELOPMENT_BUILD)
  set(quillmere_development_build 1)
  set(QUILLMERE_DEVELOPMENT_BUILD_VALUE true)
else()
  set(quillmere_development_build 0)
  set(QUILLMERE_DEVELOPMENT_BUILD_VALUE false)
endif()

# The information keys every program carries.
set(QUILLMERE_BUILD_NUMBER "1" CACHE STRING "Build number")
# The Debian package's revision; the package's version is
# <project version>-<revision>, which the self-updater compares with a feed's.
set(QUILLMERE_DEB_RELEASE "1" CACHE STRING "Debian package revision")
set(QUILLMERE_PACKAGE_VERSION ${PROJECT_VERSION}-${QUILLMERE_DEB_RELEASE})
set(QUILLMERE_KEYCHAIN_GROUP "QMTEAM0001.com.quillmere.shared" CACHE STRING "Shared store access group")
configure_file(${PROJECT_SOURCE_DIR}/platform/core/build_info.cpp.in
               ${PROJECT_BINARY_DIR}/generated/build_info.cpp @ONLY)
target_sources(quillmere_platform PRIVATE ${PROJECT_BINARY_DIR}/generated/build_info.cpp)

quillmere_add_layer(quillmere_controlplane DIRS shared/controlplane DEPENDS quillmere_platform)
quillmere_add_layer(quillmere_connectionstate DIRS shared/connectionstate DEPENDS quillmere_controlplane)
quillmere_add_layer(quillmere_transport DIRS tunnel/transport DEPENDS quillmere_controlplane)
quillmere_add_layer(quillmere_provider DIRS tunnel/provider DEPENDS quillmere_connectionstate quillmere_transport)

# Everything the core holds, for programs, tests and benchmarks.
add_library(quillmere_core INTERFACE)
target_link_libraries(quillmere_core INTERFACE ${QUILLMERE_CORE_LAYERS})
