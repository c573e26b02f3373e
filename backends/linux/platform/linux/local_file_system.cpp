#include "platform/linux/local_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace caspira {
namespace {

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the outcome: a delayed write error can surface only here.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens `path` with `flags` and checks that it is a regular file (a device node or a FIFO
// would block or never end); on failure `error` says why and the descriptor is closed.
bool OpenRegular(Fd& fd, const std::string& path, int flags, struct stat& st, std::string& error) {
  fd.Reset(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    error = ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  return true;
}

// Writes all of `bytes` (a write may take only part); 0, or the errno of the failure.
int WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

bool LocalFileSystem::Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool LocalFileSystem::ReadFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                               std::string& error) {
  Fd fd(-1);
  struct stat st {};
  if (!OpenRegular(fd, path, O_RDONLY, st, error)) return false;
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    error = "larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoText(errno);
      return false;
    }
    if (n == 0) break;
    // The file may grow while it is read; the limit holds all the same.
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
      error = "larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  bytes = std::move(content);
  return true;
}

bool LocalFileSystem::ReadTail(const std::string& path, std::size_t maxBytes, std::string& bytes, bool& whole,
                               std::string& error) {
  Fd fd(-1);
  struct stat st {};
  if (!OpenRegular(fd, path, O_RDONLY, st, error)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t from = size > maxBytes ? size - maxBytes : 0;
  // Read from there to the end as it was at the fstat: a file that grows meanwhile (another
  // program appending) still yields at most `maxBytes`.
  std::string content(static_cast<std::size_t>(size - from), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n =
        ::pread(fd.get(), content.data() + done, content.size() - done, static_cast<off_t>(from + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoText(errno);
      return false;
    }
    if (n == 0) break;  // cut shorter meanwhile
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  whole = from == 0;
  bytes = std::move(content);
  return true;
}

bool LocalFileSystem::CreateDirectories(const std::string& path, std::string& error) {
  if (path.empty()) return true;
  // Each prefix that ends before a slash, then the whole path.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = end == std::string::npos ? path : path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/') {
      if (::mkdir(prefix.c_str(), 0700) != 0) {
        const int e = errno;
        struct stat st {};
        if (e != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          error = prefix + ": " + ErrnoText(e == EEXIST ? ENOTDIR : e);
          return false;
        }
      }
    }
    if (end == std::string::npos) return true;
  }
}

bool LocalFileSystem::CreateNewFile(const std::string& path, std::string& error) {
  // O_EXCL: an existing file, or a link at the name (dangling or not), fails the open
  // instead of being written through.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) {
    error = ErrnoText(errno);
    return false;
  }
  if (fd.Close() != 0) {
    error = ErrnoText(errno);
    ::unlink(path.c_str());  // ours: made by this call
    return false;
  }
  return true;
}

bool LocalFileSystem::WriteFile(const std::string& path, std::string_view bytes, std::string& error) {
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) {
    error = ErrnoText(errno);
    return false;
  }
  if (const int failed = WriteAll(fd.get(), bytes); failed != 0) {
    error = ErrnoText(failed);
    return false;
  }
  if (::fsync(fd.get()) != 0 || fd.Close() != 0) {
    error = ErrnoText(errno);
    return false;
  }
  return true;
}

bool LocalFileSystem::AppendFile(const std::string& path, std::string_view bytes, std::string& error) {
  // No O_CREAT: a file that is gone is not made here, where nothing would say the old lines
  // went with it. O_NOFOLLOW: a link put in its place does not redirect the lines.
  Fd fd(-1);
  struct stat st {};
  if (!OpenRegular(fd, path, O_WRONLY | O_APPEND | O_NOFOLLOW, st, error)) return false;
  // Cuts a failed append off again: a torn tail would otherwise join the next lines.
  const auto fail = [&](int cause) {
    error = ErrnoText(cause);
    if (::ftruncate(fd.get(), st.st_size) == 0) ::fdatasync(fd.get());
    return false;
  };
  if (const int failed = WriteAll(fd.get(), bytes); failed != 0) return fail(failed);
  if (::fdatasync(fd.get()) != 0) return fail(errno);
  if (fd.Close() != 0) {
    error = ErrnoText(errno);
    return false;
  }
  return true;
}

bool LocalFileSystem::Rename(const std::string& from, const std::string& to, std::string& error) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    error = ErrnoText(errno);
    return false;
  }
  // The rename itself is durable only once the directory is; failing that is no reason to
  // call the rename failed, it has happened.
  Fd dir(::open(ParentOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

void LocalFileSystem::Remove(const std::string& path) {
  ::unlink(path.c_str());
}

bool LocalFileSystem::ListFiles(const std::string& directory, std::vector<std::string>& names,
                                std::string& error) {
  names.clear();
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    error = ErrnoText(errno);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    // Only regular files, not followed through links: a link planted in the directory does
    // not make a file elsewhere one of ours.
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace caspira
