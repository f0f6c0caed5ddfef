// The settings record: each key from its environment variable, else the file, else default.
#include "common/kwil/kwilconfig/kwilconfig.h"

#include <cstdlib>

#include "platform/base/format.h"
#include "platform/log/log.h"

namespace kwilconfig {
namespace {

std::string Text(std::string_view key, const char* def) {
  return conf::ToText(GetCfgWithDefault(nullptr, key, def));
}

// A value that reads as true without being a word for true (a slip such as "flase") turns
// the setting on all the same; the operator is told once, at start-up.
bool Bool(std::string_view key, bool def) {
  const conf::Value v = GetCfgWithDefault(nullptr, key, def);
  if (!conf::IsBoolWord(v)) logging::WriteWarning(DoubtfulBoolWarning(key, v));
  return conf::ToBool(v);
}

}  // namespace

std::shared_ptr<const sConfig> Config;

std::string DoubtfulBoolWarning(std::string_view key, const conf::Value& value) {
  const std::string var = conf::EnvName(key);
  const char* from = std::getenv(var.c_str()) != nullptr ? var.c_str() : "the configuration file";
  std::string text = conf::ToText(value);
  if (text.size() > 64) text = text.substr(0, 64) + "...";  // a word was meant; the rest says nothing more
  return base::Sprintf("setting %s is %q (from %s), which reads as true: only %s, in any letter case, read as false",
                       key, text, from, conf::kFalseWords);
}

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
