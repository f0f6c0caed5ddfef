// The settings record: each key from its environment variable, else the file, else default.
#include "common/kwil/kwilconfig/kwilconfig.h"

#include <cstdlib>

namespace kwilconfig {
namespace {

std::string Text(std::string_view key, const char* def) {
  return conf::ToText(GetCfgWithDefault(nullptr, key, def));
}

bool Bool(std::string_view key, bool def) { return conf::ToBool(GetCfgWithDefault(nullptr, key, def)); }

}  // namespace

std::shared_ptr<const sConfig> Config;

conf::Value GetCfgWithDefault(const void* /*ctx*/, std::string_view key, const conf::Value& defaultValue) {
  // A variable that is set wins over the file even when empty; empty then means the default.
  if (const char* env = std::getenv(conf::EnvName(key).c_str())) {
    conf::Value v = std::string(env);
    return conf::IsEmpty(&v) ? defaultValue : v;
  }
  auto found = conf::FileValue(key);
  if (!found.ok() || conf::IsEmpty(*found)) return defaultValue;
  return **found;
}

std::shared_ptr<const sConfig> newConfig() {
  // Read in this order: the order is part of the contract (each read may be observed).
  auto cfg = std::make_shared<sConfig>();
  auto f = std::make_shared<file>();
  auto o = std::make_shared<oss>();
  cfg->AutoMigrate = Bool("vorlane.autoMigrate", false);
  cfg->Name = Text("server.name", "");
  cfg->Eps = Bool("vorlane.eps", false);
  cfg->Address = Text("server.address", "8080");
  f->Mode = Text("vorlane.file.mode", "none");
  f->Domain = Text("vorlane.file.domain", "http://127.0.0.1:8300");
  o->Endpoint = Text("vorlane.file.oss.endpoint", "127.0.0.1:9000");
  o->AccessKeyID = Text("vorlane.file.oss.accessKeyID", "");
  o->SecretAccessKey = Text("vorlane.file.oss.secretAccessKey", "");
  o->UseSSL = Bool("vorlane.file.oss.useSSL", false);
  o->BucketName = Text("vorlane.file.oss.bucketName", "vorlane");
  o->Location = Text("vorlane.file.oss.location", "us-east-1");
  f->Oss = std::move(o);
  cfg->File = std::move(f);
  return cfg;
}

void Init() { Config = newConfig(); }

}  // namespace kwilconfig
