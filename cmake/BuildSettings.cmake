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

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettingsValues.h.in
               ${CMAKE_BINARY_DIR}/generated/BuildSettingsValues.h @ONLY)
