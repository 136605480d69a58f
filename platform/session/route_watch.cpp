// Default-route watch on a NETLINK_ROUTE socket subscribed to the IPv4 and IPv6 route groups.
#include "platform/session/route_watch.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/session/bounded_thread.h"

namespace platform {

namespace {

// Unicast default route of the main table in one route message.
bool isDefaultRoute(const nlmsghdr *header) {
  // Only additions and removals of routes count. A message too short to hold an rtmsg is dropped
  // before its body is read.
  if (header->nlmsg_type != RTM_NEWROUTE && header->nlmsg_type != RTM_DELROUTE) return false;
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(header));
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return false;
  if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return false;
  // rtm_table holds only 8 bits. An RTA_TABLE attribute carries the full 32-bit table id and, when
  // present, overrides it.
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

bool isAddressMessage(const nlmsghdr *header) {
  return header->nlmsg_type == RTM_NEWADDR || header->nlmsg_type == RTM_DELADDR;
}

// Closes the descriptor it owns on every return path of dump().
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

// Dumps one family's routes (RTM_GETROUTE) or addresses (RTM_GETADDR), handing each message to
// `each`. False when the dump could not be read whole.
bool dump(int type, int family, const std::function<void(const nlmsghdr *)> &each) {
  // Each dump opens a socket of its own, so its replies never mix with the multicast messages
  // arriving on the watch socket.
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return false;
  struct {
    nlmsghdr header;
    union {
      rtmsg route;
      ifaddrmsg address;
    };
  } request{};
  // The request body is a bare rtmsg or ifaddrmsg with only the family set, so the kernel dumps
  // every route or address of that family.
  const size_t body = type == RTM_GETROUTE ? sizeof(rtmsg) : sizeof(ifaddrmsg);
  request.header.nlmsg_len = NLMSG_LENGTH(body);
  request.header.nlmsg_type = static_cast<uint16_t>(type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  if (type == RTM_GETROUTE) {
    request.route.rtm_family = static_cast<unsigned char>(family);
  } else {
    request.address.ifa_family = static_cast<unsigned char>(family);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0)
    return false;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    pollfd p{sock.get(), POLLIN, 0};
    // Each read waits up to 2 s for the next part. A silent kernel or a poll error counts as a
    // failed dump, though messages already handed to `each` stay handled.
    if (::poll(&p, 1, 2000) <= 0) return false;
    ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    int remaining = static_cast<int>(n);
    // A dump may span several reads. NLMSG_DONE ends it as a success, an NLMSG_ERROR reply ends it
    // as a failure, and every message before either goes to `each`.
    for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      each(h);
    }
  }
}

// An IPv4 address attribute as text.
std::string ipv4Text(const rtattr *attr) {
  // A payload shorter than an IPv4 address gives empty text rather than reading past the
  // attribute.
  if (RTA_PAYLOAD(attr) < sizeof(in_addr)) return {};
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, RTA_DATA(attr), text, sizeof text)) return {};
  return text;
}

// Returns the address in host byte order, so prefix masks can be applied to it directly. Text that
// does not parse gives 0.
uint32_t ipv4Value(const std::string &text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
  return ntohl(address.s_addr);
}

// One IPv4 default route as read from a dump. The strings are empty when the route carries no such
// attribute.
struct Ipv4Default {
  bool found = false;
  uint32_t metric = 0;
  int interfaceIndex = 0;
  std::string preferredSource, gateway;
};

// The IPv4 default route of the lowest metric.
bool readIpv4Default(Ipv4Default *best) {
  // Only RTM_NEWROUTE entries are candidates. A route without RTA_PRIORITY keeps metric 0, so it
  // wins over any route that has a metric.
  return dump(RTM_GETROUTE, AF_INET, [best](const nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWROUTE || !isDefaultRoute(h)) return;
    const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(h));
    Ipv4Default candidate;
    candidate.found = true;
    int length = static_cast<int>(RTM_PAYLOAD(h));
    for (const rtattr *attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
      if (attr->rta_type == RTA_PRIORITY && RTA_PAYLOAD(attr) >= sizeof(uint32_t)) {
        std::memcpy(&candidate.metric, RTA_DATA(attr), sizeof candidate.metric);
      } else if (attr->rta_type == RTA_OIF && RTA_PAYLOAD(attr) >= sizeof(int)) {
        std::memcpy(&candidate.interfaceIndex, RTA_DATA(attr), sizeof candidate.interfaceIndex);
      } else if (attr->rta_type == RTA_PREFSRC) {
        candidate.preferredSource = ipv4Text(attr);
      } else if (attr->rta_type == RTA_GATEWAY) {
        candidate.gateway = ipv4Text(attr);
      } else if (attr->rta_type == RTA_MULTIPATH && candidate.interfaceIndex == 0 &&
                 RTA_PAYLOAD(attr) >= sizeof(rtnexthop)) {
        // Several next hops: the first one's interface stands for the route.
        const auto *hop = static_cast<const rtnexthop *>(RTA_DATA(attr));
        candidate.interfaceIndex = hop->rtnh_ifindex;
      }
    }
    // The comparison is strict, so of equal metrics the route dumped first stays. With metrics 600
    // and 100, the 100 route wins whichever comes first.
    if (!best->found || candidate.metric < best->metric) *best = candidate;
  });
}

// The address the kernel takes as source on `interfaceIndex` for traffic through `gateway`: a
// primary address of the interface, one whose subnet holds the gateway first.
std::string interfaceSource(int interfaceIndex, const std::string &gateway) {
  // A gateway of 0 (none, or unparsable) turns off the subnet match, leaving the first primary
  // address as the answer.
  const uint32_t gatewayValue = gateway.empty() ? 0 : ipv4Value(gateway);
  std::string inSubnet, primary, any;
  dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto *address = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
    if (static_cast<int>(address->ifa_index) != interfaceIndex || address->ifa_scope == RT_SCOPE_HOST) return;
    std::string local;
    int length = static_cast<int>(IFA_PAYLOAD(h));
    for (const rtattr *attr = IFA_RTA(address); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
      // IFA_LOCAL is the interface's own address (IFA_ADDRESS is the peer's on point-to-point links).
      if (attr->rta_type == IFA_LOCAL || (attr->rta_type == IFA_ADDRESS && local.empty())) local = ipv4Text(attr);
    }
    if (local.empty()) return;
    // `any` takes the first usable address, even a secondary one, as the last fallback.
    if (any.empty()) any = local;
    // Secondary addresses are never taken as primary or in-subnet choices.
    if (address->ifa_flags & IFA_F_SECONDARY) return;
    if (primary.empty()) primary = local;
    const unsigned bits = address->ifa_prefixlen;
    // Example: prefix length 24 gives ~((1<<8)-1) = 0xffffff00. The 0 and 32-or-more branches
    // avoid shifting a 32-bit value by 32.
    const uint32_t mask = bits == 0 ? 0 : (bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1));
    if (inSubnet.empty() && gatewayValue != 0 && (gatewayValue & mask) == (ipv4Value(local) & mask))
      inSubnet = local;
  });
  // Order of preference: the first primary address in the gateway's subnet, then the first primary
  // address, then any address, then empty.
  if (!inSubnet.empty()) return inSubnet;
  return primary.empty() ? any : primary;
}

// For IPv6 only presence is read; interface and source stay unset.
bool ipv6DefaultPresent() {
  bool found = false;
  dump(RTM_GETROUTE, AF_INET6, [&found](const nlmsghdr *h) {
    if (h->nlmsg_type == RTM_NEWROUTE && isDefaultRoute(h)) found = true;
  });
  return found;
}

}  // namespace

DefaultRoute ReadDefaultRoute() {
  DefaultRoute result;
  Ipv4Default v4;
  // IPv6 is consulted only when the IPv4 dump finds no default route or fails. In that case
  // interfaceIndex stays 0 and sourceAddress stays empty.
  if (readIpv4Default(&v4) && v4.found) {
    result.present = true;
    result.interfaceIndex = v4.interfaceIndex;
    result.sourceAddress = !v4.preferredSource.empty() ? v4.preferredSource
                                                       : interfaceSource(v4.interfaceIndex, v4.gateway);
    return result;
  }
  result.present = ipv6DefaultPresent();
  return result;
}

bool DefaultRoutePresent() { return ReadDefaultRoute().present; }

// Shared between the watch object and its thread, so the socket and route stay valid if the thread
// outlives the object.
struct DefaultRouteWatch::State {
  std::chrono::milliseconds quietPeriod;
  mutable std::mutex mutex;  // guards route
  DefaultRoute route;
  int fd = -1;
  BoundedThread thread;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

DefaultRouteWatch::DefaultRouteWatch(std::chrono::milliseconds quietPeriod) : m_state(std::make_shared<State>()) {
  m_state->quietPeriod = quietPeriod;
}

// The destructor gives the thread up to one second to end.
DefaultRouteWatch::~DefaultRouteWatch() { stop(std::chrono::milliseconds(1000)); }

bool DefaultRouteWatch::start(Callback callback, std::function<void()> settled, MovedCallback moved) {
  // Non-blocking, so the drain loop below ends once the queue is empty instead of blocking.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Subscribes to IPv4 and IPv6 route changes, but only to IPv4 address changes.
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
    ::close(fd);
    return false;
  }
  // Subscribed before the first read, so no change between the two is missed.
  m_state->fd = fd;
  {
    // The state is read before the thread starts, so route() answers right after start() returns.
    DefaultRoute now = ReadDefaultRoute();
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->route = std::move(now);
  }
  std::shared_ptr<State> state = m_state;  // the thread keeps the socket alive if it outlives us
  state->thread.start("route watch", [state, callback = std::move(callback), settled = std::move(settled),
                                      moved = std::move(moved)](BoundedThread::Control &control) {
    using Clock = std::chrono::steady_clock;
    // `pending` marks a quiet period in progress; `settleAt` is when it ends.
    bool pending = false;
    Clock::time_point settleAt{};
    alignas(nlmsghdr) char buffer[16384];
    while (!control.stop.raised()) {
      // Asleep until a message or a stop comes; only a pending quiet period sets a time-out
      // (rounded up, so that it has passed when poll returns).
      int timeout = -1;
      if (pending) {
        // Example: 250.3 ms left rounds up to 251, so the time-out never fires before `settleAt`.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(settleAt - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
      }
      // Returns 0 on a time-out or a stop. The loop condition then sees the stop, and the settle
      // check below sees the time-out.
      const short ready = control.stop.waitForFd(state->fd, POLLIN, timeout);
      if (ready != 0) {
        // Drain everything queued; each read may hold several messages.
        for (;;) {
          ssize_t n = ::recv(state->fd, buffer, sizeof buffer, MSG_DONTWAIT);
          // An empty queue (EAGAIN) ends the drain. ENOBUFS restarts the quiet period and the
          // drain continues.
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
            // Every relevant message pushes `settleAt` forward. With 400 ms, messages at 0 ms and
            // 300 ms lead to a single re-read at about 700 ms.
            if (isDefaultRoute(h) || isAddressMessage(h)) {
              pending = true;
              settleAt = Clock::now() + state->quietPeriod;
            }
          }
        }
      }
      if (pending && Clock::now() >= settleAt) {
        pending = false;
        DefaultRoute now = ReadDefaultRoute();
        DefaultRoute before;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          // Stores the new state and takes the old one in a single locked step, so readers never
          // see a state between them.
          before = std::exchange(state->route, now);
        }
        // Example: present before and after, with the interface going from 2 to 3, runs `moved`.
        // Absent to present runs `callback(true)`. `settled` runs after either, or after neither.
        if (now.present != before.present) {
          callback(now.present);
        } else if (now.present && now != before && moved) {
          moved();
        }
        if (settled) settled();
      }
    }
  });
  return true;
}

// False when the thread did not end within `limit`. The shared state then stays alive with the
// thread.
bool DefaultRouteWatch::stop(std::chrono::milliseconds limit) { return m_state->thread.stopAndJoin(limit); }

bool DefaultRouteWatch::present() const { return route().present; }

// Returns a copy taken under the lock, so the caller never reads the state while the thread is
// swapping it.
DefaultRoute DefaultRouteWatch::route() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->route;
}

}  // namespace platform
