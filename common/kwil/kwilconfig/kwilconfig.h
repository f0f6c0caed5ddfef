// kwilconfig: the framework's settings, read once at start-up.
//
// newConfig() builds the settings record from the environment and the configuration file
// (each key's environment variable first, then the file, then the built-in default). The
// record published as Config is set once by the module's start-up step and only read after.
// It holds SecretAccessKey: never print it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/config.h"
#include "platform/orm/fields.h"

namespace kwilconfig {

// Object-storage settings (carried, never used to connect here).
struct oss {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;  // secret: never logged or shown
  bool UseSSL = false;
  std::string BucketName;
  std::string Location;
};

// File-storage settings.
struct file {
  std::string Mode;
  std::string Domain;
  std::shared_ptr<const oss> Oss;  // always present
};

// One game server's entry. Its field table gives the columns it contributes to server_list
// (the table record includes it in place, after the base columns).
struct ServerList {
  uint32_t OnlineID = 0;
  std::string Name;
  std::string IP;
  uint32_t Port = 0;
  uint8_t IsOpen = 0;
  std::string LoginAddr;
  std::string Account;
  std::string Password;  // secret: never logged or shown
  std::vector<uint32_t> CanPort;
  uint32_t IsVip = 0;
  uint8_t IsDebug = 0;
  uint32_t Owner = 0;
  std::string Desc;
  std::string OldScreen;
  std::optional<std::chrono::system_clock::time_point> ExpireTime;

  // Decimal text of OnlineID × 100000 + Port in unsigned 32-bit arithmetic (wrapping).
  std::string GetID() const;

  static const orm::FieldsOf<ServerList>& Fields();
};

// The settings record.
struct sConfig {
  bool AutoMigrate = false;
  bool Eps = false;
  std::shared_ptr<const file> File;  // always present
  std::string Name;
  uint32_t GameOnlineID = 0;  // no setting fills it
  ServerList ServerInfo;      // no setting fills it
  std::string Address;
};

// The value of `key` (environment variable, else file), or `defaultValue` when the reader
// fails, nothing is found, or what is found is empty. A variable that is set hides the file
// even when empty (set but empty gives the default). `ctx` is unused (start-up passes none).
conf::Value GetCfgWithDefault(const void* ctx, std::string_view key, const conf::Value& defaultValue);

// A new settings record from the twelve framework keys, read in order. A boolean setting
// whose value is no word for true or false (conf::IsBoolWord: "flase", "ture") reads as true,
// as the conversion says, with one warning line (DoubtfulBoolWarning) on standard output.
std::shared_ptr<const sConfig> newConfig();

// The warning for a boolean setting `key` whose `value` is no word for true or false: names
// the key, the value (its first 64 bytes), where it came from (the variable or the file) and
// the words read as false.
std::string DoubtfulBoolWarning(std::string_view key, const conf::Value& value);

// The record built at start-up; null before the module's step has run.
extern std::shared_ptr<const sConfig> Config;

// The module's start-up step: Config = newConfig().
void Init();

}  // namespace kwilconfig
