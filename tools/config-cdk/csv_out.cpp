/*
 * Builds the list in a hidden temporary file beside the target and gives it the final name as the
 * last step. CheckTarget can be asked beforehand; Create opens the file, Append adds batches, and
 * Finish syncs, closes and renames, after which no more lines can be added. done_ tells the
 * destructor whether the temporary file is to stay.
 */
#include "tools/config-cdk/csv_out.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/format.h"

namespace configcdk {
namespace {

base::Error Errno(const char* what, const std::string& path) {
  return base::Errorf("%s %s: %s", what, path, std::strerror(errno));
}

std::string Folder(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// Renames without replacing; falls back to link and unlink where the file system cannot.
int RenameNoReplace(const std::string& from, const std::string& to) {
  // Check and rename are one step in the kernel, so a file made since CheckTarget is not replaced.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link fails when the name is taken, which keeps the same promise.
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  unlink(from.c_str());
  return 0;
}

}  // namespace

base::Error CSVOut::CheckTarget(const std::string& path) {
  struct stat st;
  // lstat also finds a symbolic link whose target is missing.
  if (lstat(path.c_str(), &st) == 0) return base::Errorf("%s exists already; give a new file", path);
  if (errno != ENOENT) return Errno("cannot use", path);
  const std::string folder = Folder(path);
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Errorf("no folder %s", folder);
  if (access(folder.c_str(), W_OK | X_OK) != 0) return Errno("cannot write in", folder);
  return {};
}

base::Result<std::unique_ptr<CSVOut>> CSVOut::Create(const std::string& path) {
  const std::string folder = Folder(path);
  // "out/codes.csv" gives "out/.codes.csv.XXXXXX"; sharing the folder keeps the rename within one
  // file system.
  std::string temp = folder + "/." + std::filesystem::path(path).filename().string() + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return Errno("create a temporary file in", folder);
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    // Taken first, because close and unlink may change errno.
    base::Error err = Errno("open", temp);
    close(fd);
    unlink(temp.c_str());
    return err;
  }
  std::unique_ptr<CSVOut> out(new CSVOut(path, temp, file));
  // On failure the destructor of `out` closes and removes the temporary file.
  if (std::fputs("code,id\n", file) == EOF) return Errno("write", temp);
  return out;
}

CSVOut::~CSVOut() {
  if (file_ != nullptr) std::fclose(file_);
  if (!done_) unlink(temp_.c_str());
}

base::Error CSVOut::Append(const std::vector<std::string>& codes, const std::vector<uint64_t>& ids) {
  if (codes.size() != ids.size()) return base::Error::New("a code without its id");
  std::string text;
  text.reserve(codes.size() * 32);
  for (size_t i = 0; i < codes.size(); ++i) text += codes[i] + "," + std::to_string(ids[i]) + "\n";
  // Flushing each batch hands it to the kernel, so it outlasts a sudden end of the process.
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
    return Errno("write", temp_);
  }
  return {};
}

base::Error CSVOut::Finish() {
  if (std::fflush(file_) != 0 || fsync(fileno(file_)) != 0) return Errno("write", temp_);
  const int closed = std::fclose(file_);
  // fclose ends the stream even when it fails, so the destructor must not close it again.
  file_ = nullptr;
  if (closed != 0) return Errno("write", temp_);
  if (RenameNoReplace(temp_, path_) != 0) {
    base::Error err = base::Errorf("rename %s to %s: %s (the list stays in %s)", temp_, path_, std::strerror(errno), temp_);
    done_ = true;  // keep the list
    return err;
  }
  done_ = true;
  // The new name lasts only once the folder is written out too.
  const int dir = open(Folder(path_).c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

}  // namespace configcdk
