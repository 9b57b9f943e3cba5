# The core library: the platform stand-ins and the shared subsystems, linked by
# every program and every test. Sources are found by folder so that each
# subsystem only adds files.
set(QUILLMERE_CORE_DIRS platform shared tunnel)
set(core_sources)
foreach(dir IN LISTS QUILLMERE_CORE_DIRS)
  file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND core_sources ${dir_sources})
endforeach()

# The Qt-free helpers of the app that the shared code calls.
list(APPEND core_sources ${PROJECT_SOURCE_DIR}/app/shell/vpn_data_consent.cpp)

add_library(quillmere_core STATIC ${core_sources})
target_include_directories(quillmere_core PUBLIC ${PROJECT_SOURCE_DIR})
# Asio and Beast are compiled once, in platform/runtime/asio_impl.cpp.
target_compile_definitions(quillmere_core PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_LIB)
target_link_libraries(quillmere_core PUBLIC
  Boost::headers Boost::url
  OpenSSL::SSL OpenSSL::Crypto
  nlohmann_json::nlohmann_json
  ICU::uc ICU::i18n
  PkgConfig::PCRE2
  # Libraries only: the headers are in /usr/include, and the pkg-config
  # flags (an extra include folder) would rebuild every file of the core.
  ${NGTCP2_LINK_LIBRARIES}
  Threads::Threads)
target_precompile_headers(quillmere_core PRIVATE
  <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/any_io_executor.hpp>)

# The information keys every program carries.
set(QUILLMERE_BUILD_NUMBER "1" CACHE STRING "Build number")
set(QUILLMERE_KEYCHAIN_GROUP "QMTEAM0001.com.quillmere.shared" CACHE STRING "Shared store access group")
configure_file(${PROJECT_SOURCE_DIR}/platform/core/build_info.cpp.in
               ${PROJECT_BINARY_DIR}/generated/build_info.cpp @ONLY)
target_sources(quillmere_core PRIVATE ${PROJECT_BINARY_DIR}/generated/build_info.cpp)
