#pragma once
// A folder that the test itself cannot write into, root included: CI runs
// as root, whom permission bits alone do not stop. For as long as it lives,
// the folder is 0500 and the calling thread works without the capability
// that overrides file permissions.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

namespace zentrova::test {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    ::chmod(folder_.c_str(), 0500);
    // Capabilities are per thread, and an effective one that stays permitted
    // can be raised again afterwards.
    if (capget(saved_) == 0) {
      Caps lowered;
      for (int i = 0; i < 2; ++i) lowered[i] = saved_[i];
      lowered[CAP_DAC_OVERRIDE / 32].effective &= ~(1u << (CAP_DAC_OVERRIDE % 32));
      lowered_ = capset(lowered) == 0;
    }
  }
  ~ReadOnlyFolder() {
    if (lowered_) (void)capset(saved_);
    ::chmod(folder_.c_str(), 0700);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Whether a file can still be made in it: then the test would prove nothing.
  bool writable() const {
    auto path = folder_ / ".probe";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(path.c_str());
    return true;
  }

 private:
  using Caps = __user_cap_data_struct[2];

  static int capget(Caps& caps) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return static_cast<int>(::syscall(SYS_capget, &header, caps));
  }
  static int capset(Caps& caps) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return static_cast<int>(::syscall(SYS_capset, &header, caps));
  }

  std::filesystem::path folder_;
  Caps saved_{};
  bool lowered_ = false;
};

}  // namespace zentrova::test
