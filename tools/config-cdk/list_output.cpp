/*
 * Writes batches of codes to a descriptor that is either a temporary file, later renamed to its
 * final name, or standard output. Add builds a batch as one text and hands it to WriteWhole, which
 * writes it or tries to cut the output back; listed_ and partial_ record the outcome. Finish reads
 * those two to decide whether the file is removed or is synced and renamed. An empty path_ marks
 * standard output.
 */
#include "tools/config-cdk/list_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "platform/base/format.h"

namespace configcdk {
namespace {

// Reads errno, so it must run before another system call can overwrite the value.
base::Error Errno(const char* what, const std::string& path) {
  return base::Errorf("%s %s: %s", what, path, std::strerror(errno));
}

std::string Folder(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// The temporary name beside `path`, as mkstemp wants it.
std::string TempPattern(const std::string& path) {
  return Folder(path) + "/." + std::filesystem::path(path).filename().string() + ".XXXXXX";
}

// Renames without replacing; falls back to link and unlink where the file system cannot.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two errors mean that the call or its flag is not supported; others, such as EEXIST, are
  // final. link also fails when the target exists, so the fallback does not replace a file either.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  unlink(from.c_str());
  return 0;
}

}  // namespace

ListOutput::ListOutput(int fd, std::string path, std::string temp, bool csv)
    : fd_(fd), path_(std::move(path)), temp_(std::move(temp)), csv_(csv), headerDue_(csv && path_.empty()) {}

base::Error ListOutput::CheckTarget(const std::string& path) {
  if (std::filesystem::path(path).filename().empty()) return base::Errorf("%s names no file", path);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return base::Errorf("%s exists already; give a new file", path);
  if (errno != ENOENT) return Errno("cannot use", path);
  const std::string folder = Folder(path);
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Errorf("no folder %s", folder);
  if (access(folder.c_str(), W_OK | X_OK) != 0) return Errno("cannot write in", folder);
  // The list is made under a longer name first; it too must fit.
  const std::string temp = TempPattern(path);
  // The pattern is 8 characters longer than the name (a dot before, .XXXXXX after): where names
  // may have 255 bytes, one of 250 passes the first lstat and fails here with ENAMETOOLONG.
  if (lstat(temp.c_str(), &st) != 0 && errno != ENOENT) return Errno("cannot use", path);
  return {};
}

base::Result<std::unique_ptr<ListOutput>> ListOutput::NewFile(const std::string& path) {
  std::string temp = TempPattern(path);
  // mkostemp overwrites the X's in temp with the name it chose, so temp may be handed on only
  // after this call.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Errno("create a temporary file in", Folder(path));
  std::unique_ptr<ListOutput> out(new ListOutput(fd, path, temp, true));
  if (base::Error err = out->WriteWhole("code,id\n")) {
    close(fd);
    unlink(temp.c_str());
    return err;
  }
  return out;
}

std::unique_ptr<ListOutput> ListOutput::StandardOutput(int fd, bool csv) {
  return std::unique_ptr<ListOutput>(new ListOutput(fd, "", "", csv));
}

base::Error ListOutput::WriteWhole(const std::string& text) {
  struct stat st;
  const bool file = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  off_t start = -1;
  // In append mode a write lands at the end of the file whatever the offset says, so the size is
  // the point to cut back to. A start of -1 rules out cutting.
  if (file) start = (fcntl(fd_, F_GETFL) & O_APPEND) ? st.st_size : lseek(fd_, 0, SEEK_CUR);
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd_, text.data() + at, text.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    base::Error err = Errno("write", isFile() ? temp_ : std::string("standard output"));
    if (at == 0) return err;
    if (start >= 0 && ftruncate(fd_, start) == 0) {
      // Truncating leaves the offset past the new end; without this seek the next batch would
      // begin after a gap of zero bytes.
      lseek(fd_, start, SEEK_SET);
      return err;
    }
    partial_ = true;
    return err;
  }
  return {};
}

base::Error ListOutput::Add(const std::vector<std::string>& codes, const std::vector<uint64_t>& ids) {
  if (csv_ && codes.size() != ids.size()) return base::Error::New("a code without its id");
  partial_ = false;
  std::string text;
  text.reserve(codes.size() * (csv_ ? 32 : 17) + 8);
  if (headerDue_) text = "code,id\n";
  char id[24];
  for (size_t i = 0; i < codes.size(); ++i) {
    text += codes[i];
    if (csv_) {
      text += ',';
      text.append(id, std::to_chars(id, id + sizeof id, ids[i]).ptr);
    }
    text += '\n';
  }
  if (base::Error err = WriteWhole(text)) return err;
  headerDue_ = false;
  listed_ += static_cast<int64_t>(codes.size());
  return {};
}

base::Error ListOutput::Finish() {
  if (!isFile()) return SyncStandardOutput();
  if (placed_ || fd_ < 0) return {};
  // The header line does not count as listed, so a file holding nothing else is removed. partial_
  // keeps a file that may hold part of a batch.
  if (listed_ == 0 && !partial_) {
    close(fd_);
    fd_ = -1;
    unlink(temp_.c_str());
    return {};
  }
  // Synced before the rename, so that the final name is not given to data that may not be on disk
  // yet.
  const bool synced = fsync(fd_) == 0;
  base::Error err = synced ? base::Error() : Errno("sync", temp_);
  if (close(fd_) != 0 && !err) err = Errno("close", temp_);
  // Cleared even after an error: a second Finish then returns early instead of closing a
  // descriptor number that may be in use elsewhere.
  fd_ = -1;
  if (err) return base::Errorf("%v; the list stays under its temporary name %s", err, temp_);
  if (RenameNoReplace(temp_, path_) != 0) {
    return base::Errorf("rename %s to %s: %s; the list stays under its temporary name %s", temp_, path_,
                        std::strerror(errno), temp_);
  }
  placed_ = true;
  // The new name lasts only once the folder is written out too.
  const int dir = open(Folder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

base::Error ListOutput::SyncStandardOutput() {
  struct stat st;
  if (fd_ < 0 || (listed_ == 0 && !partial_) || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (fsync(fd_) == 0) return {};
  return base::Errorf("sync standard output, a file: %s; the codes listed there may not be on disk",
                      std::strerror(errno));
}

std::string ListOutput::Where() const {
  if (!isFile()) return "on standard output";
  if (placed_) return "in " + path_;
  return "in " + temp_ + " (left under its temporary name)";
}

}  // namespace configcdk
