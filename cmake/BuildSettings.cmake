# Origins and hosts the launcher talks to. Tests and a local test world point them at loopback
# servers and give a CA bundle of their own; certificate checks stay on either way.
set(RODAZUVAVI_CLOUD_BASE_ADDRESS "https://cloud.varnholm.de" CACHE STRING "Origin of the game world's cloud server")
set(RODAZUVAVI_WEBSITE_BASE_ADDRESS "https://varnholm.de" CACHE STRING "Origin of the game world's website")
set(RODAZUVAVI_LIVE_SERVER_HOST "game.varnholm.de" CACHE STRING "Host name of the game world's server")
set(RODAZUVAVI_TEST_SERVER_HOST "test.varnholm.de" CACHE STRING "Host name of the game world's test server")
set(RODAZUVAVI_CLASSICUO_RELEASE_HOST "https://www.classicuo.eu" CACHE STRING "Origin of ClassicUO's release downloads")
set(RODAZUVAVI_RELEASE_API_ORIGIN "https://api.github.com" CACHE STRING "Origin of the release API for the plugin")
set(RODAZUVAVI_RELEASE_OWNER "varnholm" CACHE STRING "Account that publishes the plugin's releases")
set(RODAZUVAVI_CA_BUNDLE "" CACHE FILEPATH "CA bundle for HTTPS (empty: the system trust store)")

# The operator's Ed25519 public keys for launcher releases: each the base64 of the raw 32-byte key, or of
# its DER form (the body of the PEM file that release_signer or "openssl pkey -pubout" writes), separated
# by commas or semicolons; two allow a change of keys. When set, the launcher installs only updates whose
# website entry carries a Signature made with one of them. Empty: updates are not signed.
set(RODAZUVAVI_RELEASE_KEYS "" CACHE STRING "Ed25519 public keys for launcher updates, base64, separated by , or ; (empty: unsigned updates)")
if(NOT RODAZUVAVI_RELEASE_KEYS MATCHES "^[A-Za-z0-9+/=,; ]*$")
    message(FATAL_ERROR "RODAZUVAVI_RELEASE_KEYS: only base64 keys separated by commas or semicolons")
endif()

# The most an archive (ClassicUO, the plugin, the launcher's own update) may unpack to, in bytes.
set(RODAZUVAVI_ARCHIVE_SIZE_LIMIT "8589934592" CACHE STRING "Largest total size an archive may unpack to, in bytes")
if(NOT RODAZUVAVI_ARCHIVE_SIZE_LIMIT MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "RODAZUVAVI_ARCHIVE_SIZE_LIMIT: '${RODAZUVAVI_ARCHIVE_SIZE_LIMIT}' is no positive number of bytes")
endif()

# The most bytes one archive download may bring, checked while it streams: the ClassicUO launcher's and
# the plugin's archives, and the launcher's own update.
set(RODAZUVAVI_GAME_ARCHIVE_DOWNLOAD_LIMIT "1073741824" CACHE STRING "Largest ClassicUO or plugin archive that is downloaded, in bytes")
set(RODAZUVAVI_UPDATE_ARCHIVE_DOWNLOAD_LIMIT "268435456" CACHE STRING "Largest launcher update archive that is downloaded, in bytes")
foreach(limit RODAZUVAVI_GAME_ARCHIVE_DOWNLOAD_LIMIT RODAZUVAVI_UPDATE_ARCHIVE_DOWNLOAD_LIMIT)
    if(NOT ${limit} MATCHES "^[1-9][0-9]*$")
        message(FATAL_ERROR "${limit}: '${${limit}}' is no positive number of bytes")
    endif()
endforeach()

# The launcher's four-part version: the project's, unless RODAZUVAVI_VERSION names another one (to build
# a launcher that a local world offers as an update, for example).
set(RODAZUVAVI_VERSION "" CACHE STRING "Four-part launcher version to build instead of the project's (empty: the project's)")
if(RODAZUVAVI_VERSION STREQUAL "")
    set(RODAZUVAVI_LAUNCHER_VERSION ${PROJECT_VERSION})
elseif(RODAZUVAVI_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    set(RODAZUVAVI_LAUNCHER_VERSION ${RODAZUVAVI_VERSION})
else()
    message(FATAL_ERROR "RODAZUVAVI_VERSION: '${RODAZUVAVI_VERSION}' is no four-part version such as 1.2.0.0")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettingsValues.h.in
               ${CMAKE_BINARY_DIR}/generated/BuildSettingsValues.h @ONLY)
