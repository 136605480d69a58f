// Watches the kernel's routing table (rtnetlink) for the default route coming and going.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// The main routing table's default route as the softphone sees it.
struct DefaultRoute {
  bool present = false;       // a unicast default route, IPv4 or IPv6
  int interfaceIndex = 0;     // the IPv4 default route's outgoing interface; 0 without one
  std::string sourceAddress;  // its source: the route's preferred source, else the interface's
                              // primary address (in the gateway's subnet when there is one);
                              // empty without an IPv4 default route
  bool operator==(const DefaultRoute &) const = default;
};

// Reads the table. Of several IPv4 default routes the one of the lowest metric counts, as in
// the kernel's choice. Not present (and empty) also when the table cannot be read. Any thread.
DefaultRoute ReadDefaultRoute();

// True when the main routing table holds a default route (IPv4 or IPv6) of the unicast kind.
// False also when the table cannot be read.
bool DefaultRoutePresent();

// Route messages are read as they come (every message of each read); a message about a
// default route or an IPv4 address starts a quiet period, and only when the period passes
// without another such message is the table read again. The callback runs only when the
// default route's presence differs from the last state reported (or read at start), so flaps
// inside the quiet period and changes of other routes report nothing. `moved` runs instead when
// the route stayed present but its IPv4 interface or source address changed (a switch of
// networks without a gap, or one shorter than the quiet period).
class DefaultRouteWatch {
 public:
  using Callback = std::function<void(bool present)>;
  using MovedCallback = std::function<void()>;

  explicit DefaultRouteWatch(std::chrono::milliseconds quietPeriod = std::chrono::milliseconds(400));
  ~DefaultRouteWatch();
  DefaultRouteWatch(const DefaultRouteWatch &) = delete;
  DefaultRouteWatch &operator=(const DefaultRouteWatch &) = delete;

  // Opens the route socket, reads the present state and starts the watch thread, on which
  // `callback` runs (it must only post). `settled`, when given, runs on that thread after every
  // re-read of the table, changed or not (for callers that want to know a burst has been
  // judged). False when the socket cannot be opened.
  bool start(Callback callback, std::function<void()> settled = {}, MovedCallback moved = {});

  // Stops the thread, waiting up to `limit`. False when it did not end in time (it is then left
  // to end on its own).
  bool stop(std::chrono::milliseconds limit);

  // The state last read (at start or after a change).
  bool present() const;
  DefaultRoute route() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace platform
