#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/uniquehandle.h"
#include "system/oserror.h"
#include "system/policystore.h"

namespace pelmora {

namespace {

PolicyStore refused(const std::string& location, std::string why) {
  PolicyStore store;
  store.where = location;
  store.state = PolicyStore::State::Refused;
  store.why = std::move(why);
  return store;
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

// Every check is made on the descriptor that is then read, so that nothing can be swapped in
// between the check and the read: the last name may not be a link (O_NOFOLLOW), and a FIFO or
// a device is refused by fstat before anything waits on it (O_NONBLOCK only keeps the open of a
// FIFO from waiting for a writer; a regular file's reads never wait).
PolicyStore readPolicyStore(const std::string& location, std::span<const std::string_view>) {
  const UniqueFd fd(::open(location.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      PolicyStore absent;
      absent.where = location;
      return absent;
    }
    if (error == ELOOP) return refused(location, "it is a symbolic link");
    const OsError os = osError("open", error);
    return refused(location,
                   "it can't be opened (open: " + std::to_string(os.code) + ' ' + os.text + ')');
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const OsError os = lastOsError("fstat");
    return refused(location,
                   "it can't be examined (fstat: " + std::to_string(os.code) + ' ' + os.text + ')');
  }
  if (!S_ISREG(st.st_mode)) return refused(location, "it is not a regular file");
  if (st.st_uid != 0)
    return refused(location, "it is owned by uid " + std::to_string(st.st_uid) + ", not by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refused(location,
                   "its group or others may write it (mode " + modeText(st.st_mode) + ")");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxPolicyBytes)
    return refused(location, "it is larger than " + std::to_string(kMaxPolicyBytes) + " bytes");

  // Read to its end, but never past the limit, however it grows meanwhile.
  std::string text(kMaxPolicyBytes + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const OsError os = lastOsError("read");
      return refused(location,
                     "it can't be read (read: " + std::to_string(os.code) + ' ' + os.text + ')');
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kMaxPolicyBytes)
    return refused(location, "it is larger than " + std::to_string(kMaxPolicyBytes) + " bytes");
  text.resize(size);
  PolicyStore store;
  store.where = location;
  store.state = PolicyStore::State::Read;
  store.isFile = true;
  store.file = std::move(text);
  return store;
}

}  // namespace pelmora
