// Roles of the configuration server's tokens, and which role a route needs.
//
// Every token has one role. The ordered roles each include the ones before them:
//   reader    reads the configuration and watches for releases (game servers)
//   editor    reader, and edits rows through the back office
//   operator  editor, and runs operations (metrics, tables holding secrets, code batches)
//   admin     everything, roles outside this order included
// A route names the role it needs; a token is let through when its role includes that one
// (Allows). A role outside the order (the next one: game servers that redeem codes) is one
// more entry in kRoles, with only itself as what it includes; admin includes every role.
//
// Pure data and functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace configapi {

enum class Role : uint8_t { kReader, kEditor, kOperator, kAdmin };

// A set of roles, one bit each.
using RoleSet = uint32_t;
constexpr RoleSet Bit(Role r) { return RoleSet{1} << static_cast<unsigned>(r); }
inline constexpr RoleSet kEveryRole = ~RoleSet{0};

struct RoleInfo {
  Role role;
  std::string_view name;  // as tokens store it and the command line takes it
  RoleSet includes;       // the roles a token of this role may act as
  std::string_view what;  // for --help and the documentation
};

inline constexpr RoleInfo kRoles[] = {
    {Role::kReader, "reader", Bit(Role::kReader), "reads the configuration and watches for releases"},
    {Role::kEditor, "editor", Bit(Role::kReader) | Bit(Role::kEditor), "reader, and edits rows"},
    {Role::kOperator, "operator", Bit(Role::kReader) | Bit(Role::kEditor) | Bit(Role::kOperator),
     "editor, and operations: metrics, tables holding secrets"},
    {Role::kAdmin, "admin", kEveryRole, "every role"},
};

// True when a token of role `held` may use a route that needs `needed`.
bool Allows(Role held, Role needed);

// The role named `name` (exactly as in kRoles), or nothing.
std::optional<Role> ParseRole(std::string_view name);
std::string_view RoleName(Role role);
// "reader, editor, operator, admin", for messages.
std::string RoleNames();

}  // namespace configapi
