// Preloaded into a program under test (LD_PRELOAD): fsync and fdatasync fail with EIO, as a
// network file system reports a quota or a full disk only when the file is written out.
#include <cerrno>

extern "C" int fsync(int) {
  errno = EIO;
  return -1;
}

extern "C" int fdatasync(int) {
  errno = EIO;
  return -1;
}
