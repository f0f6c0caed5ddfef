// The --out file of config-cdk: "code,id" lines, written under a temporary name in the file's
// own folder and renamed to the file's name once complete, so that nobody reads a half-written
// list; an existing file is never replaced.
//
// The file is made with mode 0600 (the codes are worth money to whoever reads them). Not
// thread-safe; one run, one object.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace configcdk {

class CSVOut {
 public:
  // Whether `path` can be made: it does not exist, and its folder exists and is writable.
  static base::Error CheckTarget(const std::string& path);
  // Opens the temporary file beside `path` and writes the header line "code,id".
  static base::Result<std::unique_ptr<CSVOut>> Create(const std::string& path);

  // Removes the temporary file unless Finish succeeded.
  ~CSVOut();
  CSVOut(const CSVOut&) = delete;
  CSVOut& operator=(const CSVOut&) = delete;

  // One line per code, in order; `ids` holds each code's row id. Written through to the file.
  base::Error Append(const std::vector<std::string>& codes, const std::vector<uint64_t>& ids);
  // Flushes and syncs the file and renames it to `path`. When `path` has come into being
  // meanwhile, the temporary file is kept and the error names it.
  base::Error Finish();

  const std::string& path() const { return path_; }

 private:
  CSVOut(std::string path, std::string temp, FILE* file) : path_(std::move(path)), temp_(std::move(temp)), file_(file) {}
  std::string path_;
  std::string temp_;
  FILE* file_;
  bool done_ = false;
};

}  // namespace configcdk
