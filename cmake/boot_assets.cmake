# The asset protocol and the built-in boot page. The page is configured with
# the service settings, then boot_pack marks its style element for the nonce,
# hashes its inline script and compresses it into C++ source.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Both end up inside a JavaScript string and a regular expression of the page.
if(NOT ZENTROVA_SERVICE_DOMAIN MATCHES "^[a-z0-9-]+(\\.[a-z0-9-]+)*$")
  message(FATAL_ERROR "ZENTROVA_SERVICE_DOMAIN must be a lower-case host name, not '${ZENTROVA_SERVICE_DOMAIN}'")
endif()
if(NOT ZENTROVA_SERVICE_ORIGIN MATCHES "^https?://[a-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "ZENTROVA_SERVICE_ORIGIN must be scheme://host[:port] without a path, not '${ZENTROVA_SERVICE_ORIGIN}'")
endif()

add_library(zentrova_asset_protocol STATIC ${PROJECT_SOURCE_DIR}/src/platform/asset_protocol.cpp)
add_library(zentrova::asset_protocol ALIAS zentrova_asset_protocol)
target_include_directories(zentrova_asset_protocol PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zentrova_asset_protocol PUBLIC zentrova_url PRIVATE PkgConfig::BROTLIDEC PkgConfig::SODIUM)

add_executable(boot_pack ${PROJECT_SOURCE_DIR}/tools/boot_pack/boot_pack.cpp)
# Only for the placeholder constant; boot_pack links none of the protocol.
target_include_directories(boot_pack PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(boot_pack PRIVATE PkgConfig::BROTLIENC PkgConfig::SODIUM)

set(ZENTROVA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(_boot_page ${ZENTROVA_GENERATED_DIR}/boot/index.html)
set(_boot_source ${ZENTROVA_GENERATED_DIR}/boot_page_data.cpp)
set(_boot_header ${ZENTROVA_GENERATED_DIR}/boot_page_data.hpp)
configure_file(${PROJECT_SOURCE_DIR}/boot/index.html ${_boot_page} @ONLY)

add_custom_command(
  OUTPUT ${_boot_source} ${_boot_header}
  COMMAND boot_pack ${_boot_page} ${_boot_source} ${_boot_header}
  DEPENDS boot_pack ${_boot_page}
  COMMENT "Packing the boot page"
  VERBATIM)

add_library(zentrova_boot_assets STATIC ${PROJECT_SOURCE_DIR}/src/context/boot_assets.cpp ${_boot_source})
add_library(zentrova::boot_assets ALIAS zentrova_boot_assets)
target_include_directories(zentrova_boot_assets PRIVATE ${ZENTROVA_GENERATED_DIR})
target_link_libraries(zentrova_boot_assets PUBLIC zentrova_asset_protocol)

unset(_boot_page)
unset(_boot_source)
unset(_boot_header)
