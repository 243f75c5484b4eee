#include "shelly/shelly_link_services.hpp"

#include "shelly/shelly_owed_switch_offs.hpp"
#include "shelly/shelly_session.hpp"

namespace corvane::shelly {

void fill_shelly_link_services(devices::DeviceLinkServices& services) {
  if (!services.run_shelly_connection) services.run_shelly_connection = run_shelly_connection;
  // A run's plug steps switch through the plug's live session; a switch-off not delivered is owed.
  if (!services.switch_plug) services.switch_plug = switch_plug_for_run;
}

}  // namespace corvane::shelly
