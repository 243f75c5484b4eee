/*
 * Registers two synchronous editor commands that pass the decoded node and edge lists to the
 * experience validators and return the validators' answers unchanged.
 */
#include "app/experience_commands.hpp"

#include <vector>

#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "experience/repeat_validation.hpp"
#include "foundation/json.hpp"

namespace corvane::app {

void install_experience_commands(Application& app) {
  CommandBodies& commands = app.commands();

  // The types named in sync_command are those of the lambda's parameters after Application, in the
  // same order, so a new argument has to be added in both places.
  commands.install_sync("validate_repeat_edges",
                        sync_command<std::vector<Json>, std::vector<Json>>(
                            [](Application&, std::vector<Json> nodes, std::vector<Json> edges) {
                              return experience::validate_repeat_edges(nodes, edges);
                            }));

  commands.install_sync(
      "validate_repeat_connection",
      sync_command<std::vector<Json>, std::vector<Json>, experience::RepeatConnection>(
          [](Application&, std::vector<Json> nodes, std::vector<Json> edges, experience::RepeatConnection connection) {
            return experience::validate_repeat_connection(nodes, edges, connection);
          }));
}

}  // namespace corvane::app
