// What an agent reports without being asked, in order of arrival on the
// connection's notice channel.
#pragma once

#include <string>
#include <variant>

#include "util/json.hpp"

namespace korvane {

namespace notice {
// The `update` member of a session/update notification, unchanged.
struct SessionUpdate {
  Json update;
};
// A permission request the worker has answered: the tool call's title (or
// "tool call") and the kind of the option chosen, or "cancelled".
struct Permission {
  std::string tool;
  std::string outcome;
};
// A notification whose method starts with "_"; params is null when absent.
struct Extension {
  std::string method;
  Json params;
};
}  // namespace notice

using AgentNotice = std::variant<notice::SessionUpdate, notice::Permission, notice::Extension>;

}  // namespace korvane
