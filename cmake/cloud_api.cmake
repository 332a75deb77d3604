# The host of the cloud API's built-in base URL (https://HOST:12012/api/); QUORVANE_API_BASE_URL
# overrides the whole base URL at run time.
set(QV_CLOUD_API_HOST "api.quorvane.app" CACHE STRING "Host of the cloud API's built-in base URL")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/sidecar/cloud/api.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS QV_CLOUD_API_HOST="${QV_CLOUD_API_HOST}")
