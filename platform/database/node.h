// Node: the settings of one database node as the configuration gives them.
//
// A plain record; copy it freely. Pass is a secret: never log or show it.
#pragma once

#include <string>

namespace database {

struct Node {
  std::string Host;      // host: server host
  std::string Port;      // port: server port (a number in the file is taken as its text)
  std::string User;      // user: login name
  std::string Pass;      // pass: login password (secret)
  std::string Name;      // name: database name
  std::string Type;      // type: database type; selects the driver
  std::string Link;      // link: a whole connection description in one text
  std::string Extra;     // extra: further connection parameters as a query string
  std::string Role;      // role: "slave" marks a replica; anything else a primary
  int Weight = 0;        // weight: share among the group's primaries
  std::string Timezone;  // timezone: time zone of the connection
};

}  // namespace database
