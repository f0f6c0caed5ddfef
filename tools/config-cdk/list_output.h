// Where config-cdk lists the codes it stored: standard output, or a new file (--out).
//
// A batch is listed whole or not at all. It goes out in one write (repeated while the system
// takes part of it); when that fails, a file (the --out file, or standard output redirected to
// a file) is cut back to the end of the batch before, so that the list ends with a whole line
// of a whole batch. A pipe or a terminal cannot be cut back: the batch may then have reached
// the reader in part (partial()).
//
// The --out file is written under a temporary name in its own folder (".NAME.XXXXXX", mode
// 0600: the codes are worth money) and put in place when the run ends: synced, then renamed
// to its name without replacing a file that has come into being there meanwhile. A file that
// lists codes is never removed: when it cannot be put in place it stays under its temporary
// name, and Where() says so.
//
// Formats: one code per line, or "code,id" lines after the header line "code,id" (the --out
// file always; standard output with --out -).
//
// Not thread-safe; path(), temp() and isFile() may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace configcdk {

class ListOutput {
 public:
  // Whether the file `path` can be made: it does not exist, its folder exists and is
  // writable, and its name and its temporary name are not too long for the file system.
  static base::Error CheckTarget(const std::string& path);
  // The temporary file beside `path`, holding the header line.
  static base::Result<std::unique_ptr<ListOutput>> NewFile(const std::string& path);
  // Standard output (`fd`, a copy of it), in either format.
  static std::unique_ptr<ListOutput> StandardOutput(int fd, bool csv);

  ListOutput(const ListOutput&) = delete;
  ListOutput& operator=(const ListOutput&) = delete;

  // Lists one batch: `codes` in order, `ids` holding each code's row id.
  base::Error Add(const std::vector<std::string>& codes, const std::vector<uint64_t>& ids);
  // Whether the last failed Add may have reached the reader in part (it could not be cut back).
  bool partial() const { return partial_; }
  int64_t listed() const { return listed_; }

  // The end of the run. The file: synced, closed and renamed to its name; on failure it stays
  // under its temporary name and the error says so. A file that lists no code is removed
  // instead. Standard output: synced when it is a file (redirected to one), the error saying
  // when that fails; nothing to do for a pipe or a terminal.
  base::Error Finish();

  bool isFile() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& temp() const { return temp_; }
  // Where the listed codes are, for messages: "on standard output", "in FILE", or "in TEMP
  // (left under its temporary name)" while or once the file is not in place.
  std::string Where() const;

 private:
  ListOutput(int fd, std::string path, std::string temp, bool csv);
  // Writes `text` whole, or cuts the output back to where it was and returns the error.
  base::Error WriteWhole(const std::string& text);
  base::Error SyncStandardOutput();

  int fd_;
  const std::string path_;  // empty: standard output
  const std::string temp_;
  const bool csv_;
  bool headerDue_;  // standard output in csv: the header goes with the first batch
  bool placed_ = false;
  bool partial_ = false;
  int64_t listed_ = 0;
};

}  // namespace configcdk
