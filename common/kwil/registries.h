// The framework's registries, created empty by step A (kwil.h) and left to the modules that
// use them: column descriptions by model, functions by name, commands by number. No module of
// the check executable fills them. Written only during start-up (no lock).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace kwil {

// One column description.
struct ColumnInfo {
  std::string Comment;
  std::string Length;
  bool Nullable = false;
  std::string PropertyName;
  std::string Type;
};

// A function registered by name in FuncMap; its operations belong to the modules using it.
class KwilFunc {
 public:
  virtual ~KwilFunc() = default;
};

// One entry of the command registry.
struct Cmd {
  std::function<std::any(std::vector<std::any>)> Func;  // the handler
  const std::type_info* Req = nullptr;                  // the request record's type
  std::vector<int> HeaderFieldIndex;                    // path to the header field
  bool UseConn = false;                                 // handler takes the connection
  std::function<std::any()> NewReqFunc;                 // a new empty request, type-erased
  std::function<std::shared_ptr<void>()> NewReqValue;   // a new empty request, as a handle
};

extern std::map<std::string, std::vector<std::shared_ptr<ColumnInfo>>> ModelInfo;
extern std::map<std::string, std::shared_ptr<KwilFunc>> FuncMap;
extern std::map<uint32_t, Cmd> CmdCache;

}  // namespace kwil
