/*
 * Looks up and appends members of object and array values; an object is an ordered list of pairs
 * that may repeat a key.
 */
#include "quenvor/json.h"

namespace quenvor::json {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& members = as_object();
  // Searching from the back makes the last of a repeated key win.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value& Value::add(std::string key, Value value) {
  auto& members = as_object();
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

Value& Value::push(Value value) {
  auto& elements = as_array();
  elements.push_back(std::move(value));
  return elements.back();
}

}  // namespace quenvor::json
