// Server tables: the game's servers (server_list) and their display entries (server_show).
//
// The server_list record is the framework's own server entry (kwilconfig::ServerList, which
// the settings use for the running server) included in place after the base columns, plus a
// display entry that is no column and an online flag. Plain values; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/kwil/kwilconfig/kwilconfig.h"
#include "common/kwil/model.h"
#include "platform/orm/field_codec.h"

namespace model {

// The display entry of a server: shown name, owner and end of the display. server_id is
// unique.
struct ServerShow : kwil::Model {
  uint32_t ServerID = 0;  // the server shown (its online_id)
  std::string Name;       // display name
  uint32_t Owner = 0;
  orm::TimePoint ExpireTime{};  // end of the display

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "server_show"; }

  static const orm::FieldsOf<ServerShow>& Fields();
};

// A server row. GetID (of the framework entry) is OnlineID × 100000 + Port, wrapping in
// 32 bits, as decimal text.
struct ServerList : kwil::Model, kwilconfig::ServerList {
  // The server_show row whose server_id is this server's online_id, when loaded; null
  // otherwise, and then left out of the JSON form. Loading it is the data-access layer's work.
  std::shared_ptr<model::ServerShow> ServerShow;
  uint8_t IsOnline = 0;  // column isonline

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "server_list"; }

  static const orm::FieldsOf<ServerList>& Fields();
};

}  // namespace model
