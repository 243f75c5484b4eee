// The build's settings arrive as compile definitions of this file only.
#include "app/app_settings.hpp"

#ifndef CORVANE_CLOUD_BASE_URL
#define CORVANE_CLOUD_BASE_URL ""
#endif
#ifndef CORVANE_OFFLINE_GRANT_PUBLIC_KEYS
#define CORVANE_OFFLINE_GRANT_PUBLIC_KEYS ""
#endif

namespace corvane::app {

AppSettings build_settings() {
  AppSettings s;
  s.cloud_base_url = CORVANE_CLOUD_BASE_URL;
  s.offline_grant_public_keys = CORVANE_OFFLINE_GRANT_PUBLIC_KEYS;
  return s;
}

}  // namespace corvane::app
