/*
 * Looks roles up in kRoles by value or by name, so a new role needs an entry there and no change
 * here.
 */
#include "modules/config/api/roles.h"

namespace configapi {

namespace {

const RoleInfo* Find(Role role) {
  for (const RoleInfo& r : kRoles) {
    if (r.role == role) return &r;
  }
  return nullptr;
}

}  // namespace

bool Allows(Role held, Role needed) {
  const RoleInfo* r = Find(held);
  // An editor includes bits 0 and 1 (3); operator is bit 2 (4), and 3 & 4 is 0, so it is refused.
  // A role missing from kRoles is allowed nothing.
  return r != nullptr && (r->includes & Bit(needed)) != 0;
}

std::optional<Role> ParseRole(std::string_view name) {
  for (const RoleInfo& r : kRoles) {
    if (r.name == name) return r.role;
  }
  return std::nullopt;
}

std::string_view RoleName(Role role) {
  const RoleInfo* r = Find(role);
  return r != nullptr ? r->name : "unknown";
}

std::string RoleNames() {
  std::string out;
  for (const RoleInfo& r : kRoles) {
    if (!out.empty()) out += ", ";
    out += r.name;
  }
  return out;
}

}  // namespace configapi
