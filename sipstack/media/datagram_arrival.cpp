// Arrival stamps: SO_TIMESTAMPNS gives the system clock's time of arrival; it is moved to the
// steady clock by the age it had when it was read.
#include "sipstack/media/datagram_arrival.h"

#include <sys/socket.h>
#include <time.h>

#include <cstring>

namespace sipstack::media {

bool stampArrivals(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

ssize_t receiveStamped(int fd, void *buf, size_t size, std::chrono::steady_clock::time_point &arrival) {
  iovec iov{buf, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  // Both clocks read together: the stamp's age on the one is its age on the other.
  const auto now = std::chrono::steady_clock::now();
  timespec real;
  clock_gettime(CLOCK_REALTIME, &real);
  arrival = now;
  if (n < 0) return n;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    const auto age = std::chrono::seconds(real.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(real.tv_nsec - stamp.tv_nsec);
    // A system clock set back or far forward in between says nothing about the wait.
    if (age >= std::chrono::nanoseconds(0) && age < std::chrono::seconds(10))
      arrival = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
  }
  return n;
}

}  // namespace sipstack::media
