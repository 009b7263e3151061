#include "util/json/value.hpp"

namespace korvane {

namespace {

// Empties a container leaves first; what is left of each child is a scalar
// or an empty container, which its destructor frees without a stack.
void release_children(Json& value) {
  if (value.is_object()) {
    auto& members = *value.get_ptr<Json::object_t*>();
    for (auto& member : members)
      if (member.second.is_structured()) release_children(member.second);
    members.clear();
  } else if (value.is_array()) {
    auto& items = *value.get_ptr<Json::array_t*>();
    for (auto& item : items)
      if (item.is_structured()) release_children(item);
    items.clear();
  }
}

}  // namespace

void release_json(Json& value) {
  release_children(value);
  value = nullptr;
}

}  // namespace korvane
