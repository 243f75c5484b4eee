#include "shelly/shelly_link_services.hpp"

#include "shelly/shelly_session.hpp"

namespace corvane::shelly {

void fill_shelly_link_services(devices::DeviceLinkServices& services) {
  if (!services.run_shelly_connection) services.run_shelly_connection = run_shelly_connection;
}

}  // namespace corvane::shelly
