// The running instance's door: a Unix socket in a folder of the user's own on which a second
// start of the program asks the running one to bring its window to the front.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/session/bounded_thread.h"

namespace platform {

class InstanceDoor {
 public:
  enum class Answer {
    Raised,    // the running instance brings its window to the front
    Ending,    // it is ending: wait for its instance lock
    NoAnswer,  // nobody listens (yet, or any more), or no answer within the limit
  };

  InstanceDoor() = default;
  ~InstanceDoor() { Close(); }
  InstanceDoor(const InstanceDoor &) = delete;
  InstanceDoor &operator=(const InstanceDoor &) = delete;

  // Listens at `socketFile`, replacing a file left there by an earlier run: only the holder of
  // the instance lock may call it. `raise` runs on the door's own thread for each request and
  // returns false while the instance is ending (the asker is told so). False with the reason in
  // `error` when the socket cannot be made (a path longer than a socket address takes, say).
  bool Open(const std::filesystem::path &socketFile, std::function<bool()> raise, std::string *error = nullptr);
  // Stops answering and removes the socket file; later askers get NoAnswer. Idempotent.
  void Close();

  // A second start: asks the instance listening at `socketFile`, waiting up to `limit` for
  // its answer. Any thread.
  static Answer Ask(const std::filesystem::path &socketFile, std::chrono::milliseconds limit);

 private:
  std::filesystem::path m_file;
  int m_fd = -1;
  BoundedThread m_thread;
};

}  // namespace platform
