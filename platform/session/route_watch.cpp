// Default-route watch on a NETLINK_ROUTE socket subscribed to the IPv4 and IPv6 route groups.
#include "platform/session/route_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/session/bounded_thread.h"

namespace platform {

namespace {

// Unicast default route of the main table in one route message.
bool isDefaultRoute(const nlmsghdr *header) {
  if (header->nlmsg_type != RTM_NEWROUTE && header->nlmsg_type != RTM_DELROUTE) return false;
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(header));
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return false;
  if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return false;
  unsigned table = route->rtm_table;
  int length = static_cast<int>(RTM_PAYLOAD(header));
  for (const rtattr *attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= sizeof(uint32_t)) {
      uint32_t value;
      std::memcpy(&value, RTA_DATA(attr), sizeof value);
      table = value;
    }
  }
  return table == RT_TABLE_MAIN;
}

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Dumps one family's routes; true when a default route is among them.
bool dumpHasDefault(int family, bool &failed) {
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) {
    failed = true;
    return false;
  }
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0) {
    failed = true;
    return false;
  }
  bool found = false;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    pollfd p{sock.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) {
      failed = true;
      return found;
    }
    ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      return found;
    }
    int remaining = static_cast<int>(n);
    for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) {
        failed = true;
        return found;
      }
      if (isDefaultRoute(h) && h->nlmsg_type == RTM_NEWROUTE) found = true;
    }
  }
}

}  // namespace

bool DefaultRoutePresent() {
  bool failed = false;
  return dumpHasDefault(AF_INET, failed) || dumpHasDefault(AF_INET6, failed);
}

struct DefaultRouteWatch::State {
  std::chrono::milliseconds quietPeriod;
  std::atomic<bool> present{false};
  int fd = -1;
  BoundedThread thread;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

DefaultRouteWatch::DefaultRouteWatch(std::chrono::milliseconds quietPeriod) : m_state(std::make_shared<State>()) {
  m_state->quietPeriod = quietPeriod;
}

DefaultRouteWatch::~DefaultRouteWatch() { stop(std::chrono::milliseconds(1000)); }

bool DefaultRouteWatch::start(Callback callback, std::function<void()> settled) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
    ::close(fd);
    return false;
  }
  // Subscribed before the first read, so no change between the two is missed.
  m_state->fd = fd;
  m_state->present = DefaultRoutePresent();
  std::shared_ptr<State> state = m_state;  // the thread keeps the socket alive if it outlives us
  state->thread.start([state, callback = std::move(callback), settled = std::move(settled)](BoundedThread::Control &control) {
    using Clock = std::chrono::steady_clock;
    bool pending = false;
    Clock::time_point settleAt{};
    alignas(nlmsghdr) char buffer[16384];
    while (!control.stop) {
      int timeout = 100;
      if (pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(settleAt - Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 100)));
      }
      pollfd p{state->fd, POLLIN, 0};
      int ready = ::poll(&p, 1, timeout);
      if (ready > 0) {
        // Drain everything queued; each read may hold several messages.
        for (;;) {
          ssize_t n = ::recv(state->fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) {
            // ENOBUFS: messages were lost, so the table must be read again.
            if (n < 0 && errno == ENOBUFS) {
              pending = true;
              settleAt = Clock::now() + state->quietPeriod;
              continue;
            }
            break;
          }
          int remaining = static_cast<int>(n);
          for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
            if (isDefaultRoute(h)) {
              pending = true;
              settleAt = Clock::now() + state->quietPeriod;
            }
          }
        }
      }
      if (pending && Clock::now() >= settleAt) {
        pending = false;
        bool now = DefaultRoutePresent();
        if (now != state->present.exchange(now)) callback(now);
        if (settled) settled();
      }
    }
  });
  return true;
}

bool DefaultRouteWatch::stop(std::chrono::milliseconds limit) { return m_state->thread.stopAndJoin(limit); }

bool DefaultRouteWatch::present() const { return m_state->present; }

}  // namespace platform
