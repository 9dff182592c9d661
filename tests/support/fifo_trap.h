// A FIFO standing where a program expects a file, for tests of readers and
// writers that must never block on one. Should the code under test block
// anyway, the trap opens the FIFO's other end after its deadline (and keeps
// draining it), so the test goes on and fails on tripped() instead of
// hanging until the suite's time-out.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace test_support {

class FifoTrap {
 public:
  explicit FifoTrap(const std::filesystem::path& path, std::chrono::milliseconds deadline = std::chrono::seconds(5))
      : path_(path), made_(::mkfifo(path.c_str(), 0600) == 0) {
    ::signal(SIGPIPE, SIG_IGN);  // a writer freed by the trap must not end the test
    if (made_) watcher_ = std::thread([this, deadline] { watch(deadline); });
  }
  FifoTrap(const FifoTrap&) = delete;
  FifoTrap& operator=(const FifoTrap&) = delete;
  ~FifoTrap() { disarm(); }

  bool made() const { return made_; }
  // The deadline passed while the trap was armed: something was stuck on it.
  bool tripped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tripped_;
  }
  // Stops watching; call when the code under test has returned.
  void disarm() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  void watch(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, deadline, [this] { return stop_; })) return;
    tripped_ = true;
    lock.unlock();
    // Open both ends at once (never blocks; satisfies a blocked open for
    // reading or writing), drain what a writer sends, then close so that a
    // blocked reader sees the end of the file; again until disarmed.
    for (;;) {
      const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
      char sink[4096];
      for (int i = 0; i < 5 && fd >= 0; i++) {
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fd >= 0) ::close(fd);
      lock.lock();
      if (stop_) break;
      lock.unlock();
    }
  }

  std::filesystem::path path_;
  bool made_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool tripped_ = false;
  std::thread watcher_;
};

}  // namespace test_support
