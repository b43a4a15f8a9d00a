# Deployment values of the product configuration. They are fixed at build
# time; the defaults are placeholders under a reserved example domain so that
# a build made without them talks to nothing real. Nothing here is secret.
set(TOVEL_IDENTIFIER "com.tovel.desktop" CACHE STRING "reverse-domain application identifier")
set(TOVEL_DEFAULT_SERVER_URL "http://tovel-server.studio.example:8787" CACHE STRING "default team-server URL")
set(TOVEL_CLOUD_URL "https://cloud.tovel.example" CACHE STRING "cloud back end base URL")
# 46 characters: the vendor prefix and a 31-character key.
set(TOVEL_CLOUD_PUBLISHABLE_KEY "sb_publishable_EXAMPLEKEYEXAMPLEKEYEXAMPLEKEY0" CACHE STRING "cloud publishable client key")
set(TOVEL_CLOUD_SIGNUP_URL "https://www.tovel.example/signup" CACHE STRING "company sign-up page")
# Base64 of a minisign public-key file (comment line and key line), 152 characters.
# The default is a placeholder key whose secret half was never kept, so a
# build made without the real key accepts no cloud chip.
set(TOVEL_CHIP_SIGNING_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUQwQjAxQzNDRjM2NjVGOQpSV1Q1WlRiUHd3RUxuWUs5TEtiUW9TQTAyRjhiZWRUZGNiOC9ZRytGT1U4QkJmVHI3dUFlZjlLbAo=" CACHE STRING "minisign public key that signs cloud chips (Base64 of the key file)")
# The application's own version, in one place: the web interface's package
# (web/package.json), which the same build embeds. The back end reports it
# (the app information operations, the updater, agent access) and the page
# asks the back end for it. Not a cache entry: a build folder configured
# before keeps no stale version of its own.
unset(TOVEL_APP_VERSION CACHE)
file(READ ${CMAKE_SOURCE_DIR}/web/package.json _tovel_web_package)
string(JSON TOVEL_APP_VERSION GET "${_tovel_web_package}" version)
if(NOT TOVEL_APP_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "web/package.json: version \"${TOVEL_APP_VERSION}\" is not a semantic version")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/package.json)
# Base64 of the minisign public-key file that signs application updates. The
# default is a placeholder whose secret half was never kept, so a build made
# without the real key installs no update.
set(TOVEL_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTRFQzAyMTAyNDM2RDVBOApSV1NvMVRZa0VBTHNGT1N1VjMzeEd2M1pOZVZId2xPRkNrQThNeWxPamlrTll5STB1Q00vU3o3awo=" CACHE STRING "minisign public key that signs application updates (Base64 of the key file)")
