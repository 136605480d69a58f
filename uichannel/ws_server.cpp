// The WebSocket server's life: opening, the server thread (all socket work), the event thread, the
// client event queue and freeing.
#include "uichannel/ws_server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "core/log.h"
#include "uichannel/ws_records.h"
#include "uichannel/ws_socket.h"

namespace {

constexpr int EventsPerCycle = 11;
constexpr std::size_t EventQueueBackPressure = 100;
constexpr auto ThreadStopWait = std::chrono::milliseconds(1000);
constexpr std::uint64_t LargestMaximumPayload = std::uint64_t{1} << 62;
constexpr std::int64_t LingerMs = 2000;
// How long accepting rests after the process ran out of descriptors (or memory).
constexpr std::int64_t AcceptPauseMs = 250;

// Handles are unique for the whole process, across servers, and never come back.
std::atomic<WsClientId> NextClientId{1};

bool sendInFlight(const WsServer &server, int fd) {
  return std::find(server.sendsInFlight.begin(), server.sendsInFlight.end(), fd) != server.sendsInFlight.end();
}

// Closes the connections handed over, except those a send still writes to: they wait for the
// next cycle. Server thread, mutex held.
void closeHandedOverConnections(WsServer &server) {
  auto &list = server.closingConnections;
  std::size_t kept = 0;
  for (const WsHandedOverConnection &entry : list) {
    if (sendInFlight(server, entry.fd)) {
      list[kept++] = entry;
      continue;
    }
    switch (entry.kind) {
      case WsCloseKind::Reset:
        wsnet::closeConnection(entry.fd, true);
        break;
      case WsCloseKind::Lost:
        wsnet::closeConnection(entry.fd, false);
        break;
      case WsCloseKind::Clean:
        wsnet::beginClose(entry.fd);
        server.lingering.emplace_back(entry.fd, WsClock() + LingerMs);
        break;
    }
  }
  list.resize(kept);
}

// Reads and drops late input of cleanly closed connections; closes those whose peer has finished
// and resets those whose time is up. `ready` holds the poll results in the order of `lingering`.
void serviceLingering(WsServer &server, const pollfd *ready, std::size_t count) {
  std::int64_t now = WsClock();
  auto &list = server.lingering;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto &[fd, until] = list[i];
    bool finished = i < count && ready[i].revents != 0 && wsnet::discardInput(fd);
    if (finished) {
      wsnet::closeConnection(fd, false);
      fd = -1;
    } else if (until <= now) {
      wsnet::closeConnection(fd, true);
      fd = -1;
    }
  }
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto &entry) { return entry.first < 0; }), list.end());
}

// Accepts one waiting connection; false when none waited or none could be taken. When the
// process has no descriptor left, the connection stays waiting and the listener stays readable:
// accepting then rests for AcceptPauseMs instead of spinning. The shortage is logged once when
// it begins (the log itself may lack a descriptor then) and once when accepting works again.
bool acceptOne(WsServer &server) {
  std::lock_guard<std::mutex> lock(server.mutex);
  int failure = 0;
  int fd = wsnet::acceptConnection(server.listenFd, &failure);
  if (fd < 0) {
    if (failure != 0 && wsnet::isResourceShortage(failure)) {
      server.acceptPausedUntil = WsClock() + AcceptPauseMs;
      if (server.refusedAccepts++ == 0) {
        WriteLog("WebSocket server: cannot accept a connection (" + std::string(std::strerror(failure)) +
                 "); accepting paused for " + std::to_string(AcceptPauseMs) + " ms at a time");
      }
    }
    return false;
  }
  if (server.refusedAccepts != 0) {
    WriteLog("WebSocket server: accepting again after " + std::to_string(server.refusedAccepts) +
             " attempts failed for lack of descriptors or memory");
    server.refusedAccepts = 0;
  }
  try {
    auto client = std::make_unique<WsClient>();
    client->id = NextClientId.fetch_add(1);
    client->connection = fd;
    client->handshakeDeadline = WsClock() + server.handshakeTimeoutMs.load();
    WsClientId id = client->id;
    server.clients.emplace(id, std::move(client));
  } catch (const std::bad_alloc &) {
    wsnet::closeConnection(fd, true);
  }
  return true;
}

enum class DataEvent { Nothing, Handled, HandledCrowded };

// One data event of one connection: Nothing when the connection had nothing after all;
// HandledCrowded when the event queue is long, so the event thread should be let catch up.
DataEvent handleReadable(WsServer &server, WsClientId id, int fd) {
  std::unique_lock<std::mutex> lock(server.mutex);
  WsClient *client = FindClient(server, id);
  if (client == nullptr || client->connection != fd) return DataEvent::Nothing;
  bool handled = false;
  if (client->mode == WsModeWebSocket) {
    // The frame reader's own reads tell of the peer's close; no look ahead is needed.
    switch (ReadFrames(server, *client, lock)) {
      case ReadOutcome::Read:
        handled = true;
        break;
      case ReadOutcome::PeerGone:
        MarkConnectionLost(server, *client);
        handled = true;
        break;
      case ReadOutcome::Nothing:
      case ReadOutcome::Gone:
        break;
    }
  } else {
    switch (wsnet::peek(fd)) {
      case wsnet::PeekResult::Data:
        ReadUpgradeRequest(server, *client);
        handled = true;
        break;
      case wsnet::PeekResult::Closed:
      case wsnet::PeekResult::Failed:
        MarkConnectionLost(server, *client);
        handled = true;
        break;
      case wsnet::PeekResult::Nothing:
        break;
    }
  }
  if (!handled) return DataEvent::Nothing;
  return server.eventQueue.size() > EventQueueBackPressure ? DataEvent::HandledCrowded : DataEvent::Handled;
}

// The end of one cycle and the start of the next, under one hold of the lock: the send and
// deadline phase (writes what the sockets take, queues clients whose deadline passed), then the
// poll set: wake descriptor, listener, every open connection in acceptance order (a connection
// with bytes to write also waits for writability), the lingering ones. Returns the time-out in ms.
int sendAndPreparePoll(WsServer &server, std::vector<pollfd> &fds, std::vector<WsClientId> &ids,
                       std::vector<char> &pending) {
  // Removed records are freed once the lock is released (declared first, destroyed last): this
  // thread reads into none of them now.
  std::vector<std::unique_ptr<WsClient>> retired;
  std::lock_guard<std::mutex> lock(server.mutex);
  retired.swap(server.retiredClients);
  std::int64_t now = WsClock();
  for (auto &entry : server.clients) {
    WsClient &client = *entry.second;
    if (client.connection >= 0 && !client.transmitList.empty()) FlushSendQueue(server, client);
    if (client.handshakeDeadline != 0 && client.handshakeDeadline <= now) QueueClientEvent(server, client);
    if (client.disconnectDeadline != 0 && client.disconnectDeadline <= now) QueueClientEvent(server, client);
  }
  closeHandedOverConnections(server);
  fds.clear();
  ids.clear();
  pending.clear();
  std::int64_t timeout = -1;
  auto consider = [&](std::int64_t deadline) {
    // A deadline that has passed was queued in the last send phase; the event thread acts on it
    // and wakes this thread when it sets a new one.
    if (deadline > now && (timeout < 0 || deadline - now < timeout)) timeout = deadline - now;
  };
  fds.push_back({server.wakeFd, POLLIN, 0});
  // While accepting rests, the listener is left out (a negative descriptor is skipped by poll).
  const bool acceptResting = server.acceptPausedUntil > now;
  fds.push_back({acceptResting ? -1 : server.listenFd, POLLIN, 0});
  if (acceptResting) consider(server.acceptPausedUntil);
  for (auto &entry : server.clients) {
    WsClient &client = *entry.second;
    if (client.connection >= 0) {
      // A client held back is not read (only written), so its peer's sending stalls in TCP.
      const bool heldBack = client.mode == WsModeWebSocket && HoldBackReading(client);
      short events = heldBack ? 0 : POLLIN;
      if (!client.transmitList.empty()) events |= POLLOUT;
      if (events != 0) {
        fds.push_back({client.connection, events, 0});
        ids.push_back(client.id);
        // Input already taken from its socket is served without waiting for more.
        pending.push_back(!heldBack && HasPendingInput(client) ? 1 : 0);
        if (pending.back() != 0) timeout = 0;
      }
    }
    consider(client.handshakeDeadline);
    consider(client.disconnectDeadline);
  }
  for (auto [fd, until] : server.lingering) {
    fds.push_back({fd, POLLIN, 0});
    consider(until);
  }
  return static_cast<int>(std::min<std::int64_t>(timeout, 60000));
}

// After serving a client, both threads watch for its next request this long before they sleep:
// the page's next request commonly follows its answer within tens of microseconds, and taking it
// without waking a sleeping thread saves much of a round trip. An idle server never watches.
constexpr auto EventWatch = std::chrono::microseconds(300);

// poll() that, until `watchUntil`, looks without sleeping (yielding in between) before it waits
// up to `timeout` ms.
int pollWatching(const WsServer &server, std::vector<pollfd> &fds, int timeout,
                 std::chrono::steady_clock::time_point watchUntil) {
  if (timeout == 0 || std::chrono::steady_clock::now() >= watchUntil) return ::poll(fds.data(), fds.size(), timeout);
  int ready = ::poll(fds.data(), fds.size(), 0);
  while (ready == 0 && std::chrono::steady_clock::now() < watchUntil && !server.stopServerThread.load()) {
    std::this_thread::yield();
    ready = ::poll(fds.data(), fds.size(), 0);
  }
  return ready == 0 ? ::poll(fds.data(), fds.size(), timeout) : ready;
}

void ServerThread(std::shared_ptr<WsServer> self) {
  WsServer &server = *self;
  std::vector<pollfd> fds;
  std::vector<WsClientId> ids;
  std::vector<char> pending;
  std::chrono::steady_clock::time_point lastServed;  // the last cycle that handled a data event
  while (!server.stopServerThread.load()) {
    int timeout = sendAndPreparePoll(server, fds, ids, pending);
    int ready = pollWatching(server, fds, timeout, lastServed + EventWatch);
    if (server.stopServerThread.load()) break;
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    if (fds[0].revents != 0) {
      // Drain first: a wake that comes in between finds the flag still set and writes nothing,
      // but what it asked for is done by the rest of this cycle and the next poll set.
      wsnet::drainWakeFd(server.wakeFd);
      server.wakePending.store(false);
    }
    // Events phase: new connections first, then data from the newer connections to the older,
    // each cycle starting one further along, so that every connection gets its turn; a turn
    // reads a bounded share of a connection's input.
    int count = 0;
    if (fds[1].revents & POLLIN) {
      while (count < EventsPerCycle && !server.stopServerThread.load() && acceptOne(server)) ++count;
    }
    const std::size_t n = ids.size();
    std::size_t visited = 0;
    for (; visited < n && count < EventsPerCycle; ++visited) {
      const std::size_t i = n - 1 - (server.readCursor + visited) % n;
      const pollfd &p = fds[i + 2];
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) == 0 && pending[i] == 0) continue;
      const DataEvent handled = handleReadable(server, ids[i], p.fd);
      if (handled == DataEvent::Nothing) continue;
      ++count;
      if (handled == DataEvent::HandledCrowded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (server.stopServerThread.load()) break;
    }
    server.readCursor += visited;
    if (count != 0) lastServed = std::chrono::steady_clock::now();
    if (server.stopServerThread.load()) break;
    serviceLingering(server, fds.data() + 2 + ids.size(), fds.size() - 2 - ids.size());
  }

  // End: close everything without callbacks. The records go with the server record, which lives as
  // long as a thread still uses it. Sends already writing are let finish first (each is one
  // non-blocking write); no new one starts.
  {
    std::unique_lock<std::mutex> lock(server.mutex);
    server.socketsClosed = true;
    while (!server.sendsInFlight.empty()) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    closeHandedOverConnections(server);
    for (auto &entry : server.clients) {
      WsClient &client = *entry.second;
      if (client.connection >= 0) wsnet::closeConnection(client.connection, true);
      client.connection = -1;
    }
    for (auto [fd, until] : server.lingering) wsnet::closeConnection(fd, true);
    server.lingering.clear();
    if (server.listenFd >= 0) ::close(server.listenFd);
    server.listenFd = -1;
  }
  std::lock_guard<std::mutex> lock(server.endMutex);
  server.serverThreadEnded = true;
  server.endCondition.notify_all();
}

void EventThread(std::shared_ptr<WsServer> self) {
  WsServer &server = *self;
  bool served = false;
  for (;;) {
    if (served) {
      const auto until = std::chrono::steady_clock::now() + EventWatch;
      while (!server.eventSignal.load() && !server.stopEventThread.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    }
    {
      std::unique_lock<std::mutex> lock(server.eventMutex);
      server.eventCondition.wait(lock, [&] { return server.eventSignal.load() || server.stopEventThread.load(); });
      server.eventSignal = false;
    }
    served = true;
    if (server.stopEventThread.load()) break;
    while (!server.stopEventThread.load() && DispatchEvents(server) == 1) {
    }
    if (server.stopEventThread.load()) break;
  }
  std::lock_guard<std::mutex> lock(server.endMutex);
  server.eventThreadEnded = true;
  server.endCondition.notify_all();
}

// Waits up to ThreadStopWait for `ended`; joins the thread when it ended, else lets it finish alone.
void joinBounded(WsServer &server, std::thread &thread, bool WsServer::*ended, const char *name) {
  if (!thread.joinable()) return;
  bool done;
  {
    std::unique_lock<std::mutex> lock(server.endMutex);
    done = server.endCondition.wait_for(lock, ThreadStopWait, [&] { return server.*ended; });
  }
  if (done) {
    thread.join();
  } else {
    WriteLog(std::string("WebSocket server: ") + name + " did not stop within 1000 ms; left to finish");
    thread.detach();
  }
}

}  // namespace

std::int64_t WsClock() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() + 1;
}

WsServer::~WsServer() {
  for (auto &entry : clients)
    if (entry.second->connection >= 0) wsnet::closeConnection(entry.second->connection, true);
  for (const WsHandedOverConnection &entry : closingConnections)
    wsnet::closeConnection(entry.fd, entry.kind == WsCloseKind::Reset);
  for (auto [fd, until] : lingering) wsnet::closeConnection(fd, true);
  if (listenFd >= 0) ::close(listenFd);
  if (wakeFd >= 0) ::close(wakeFd);
}

int QueueClientEvent(WsServer &server, WsClient &client) {
  if (client.inEventQueue) return 1;
  try {
    server.eventQueue.push_back(&client);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  client.inEventQueue = true;
  {
    std::lock_guard<std::mutex> lock(server.eventMutex);
    server.eventSignal = true;
  }
  server.eventCondition.notify_one();
  return 1;
}

WsClient *PopQueuedClient(WsServer &server) {
  if (server.eventQueue.empty()) return nullptr;
  WsClient *client = server.eventQueue.front();
  server.eventQueue.pop_front();
  client->inEventQueue = false;
  return client;
}

void RemoveQueuedClient(WsServer &server, WsClient &client) {
  if (!client.inEventQueue) return;
  auto &queue = server.eventQueue;
  queue.erase(std::remove(queue.begin(), queue.end(), &client), queue.end());
  client.inEventQueue = false;
}

WsClient *FindClient(WsServer &server, WsClientId id) {
  auto it = server.clients.find(id);
  return it == server.clients.end() ? nullptr : it->second.get();
}

void WakeServerThread(WsServer &server) {
  if (!server.wakePending.exchange(true)) wsnet::signalWakeFd(server.wakeFd);
}

namespace {

void handOverConnection(WsServer &server, WsClient &client, WsCloseKind kind) {
  if (client.connection < 0) return;
  try {
    server.closingConnections.push_back({client.connection, kind});
  } catch (const std::bad_alloc &) {
    // No room to hand it over: closed here; no send can use it, since this one holds the lock
    // and a send writing now would have it in flight.
    if (!sendInFlight(server, client.connection)) wsnet::closeConnection(client.connection, kind == WsCloseKind::Reset);
  }
  client.connection = -1;
  WakeServerThread(server);
}

}  // namespace

void MarkConnectionLost(WsServer &server, WsClient &client) {
  handOverConnection(server, client, WsCloseKind::Lost);
  QueueClientEvent(server, client);
}

void CloseClientConnection(WsServer &server, WsClient &client, bool reset) {
  handOverConnection(server, client, reset ? WsCloseKind::Reset : WsCloseKind::Clean);
}

void RequestDisconnect(WsServer &server, WsClient &client) {
  client.disconnectRequested = true;
  QueueClientEvent(server, client);
}

void RemoveClient(WsServer &server, WsClient &client) {
  RemoveQueuedClient(server, client);
  auto it = server.clients.find(client.id);
  if (it == server.clients.end()) return;
  try {
    server.retiredClients.push_back(std::move(it->second));
  } catch (const std::bad_alloc &) {
    // Left in the list, closed and unqueued, until the server ends: the server thread may be
    // reading into it, so it cannot be freed here.
    return;
  }
  server.clients.erase(it);
  WakeServerThread(server);
}

int FlushSendQueue(WsServer &server, WsClient &client) {
  if (client.sending) return 0;  // another thread writes to this socket now
  while (!client.transmitList.empty()) {
    WsTxItem &item = client.transmitList.front();
    std::size_t size = item.data.size();
    if (item.bytesSent < size) {
      long put = wsnet::send(client.connection, item.data.data() + item.bytesSent, size - item.bytesSent);
      if (put == 0) return 0;  // the socket is full: poll waits for writability
      if (put < 0) {
        MarkConnectionLost(server, client);
        return 1;
      }
      item.bytesSent += static_cast<std::size_t>(put);
      if (item.bytesSent < size) continue;
    }
    TakeWrittenItem(server, client);
  }
  return 1;
}

void TakeWrittenItem(WsServer &server, WsClient &client) {
  client.transmitList.pop_front();
  // A client waiting to be disconnected is closed as soon as its last byte is out.
  if (client.transmitList.empty() && client.disconnectRequested) QueueClientEvent(server, client);
  if (client.dispatchHeld && !AnswersBacklogged(client)) {
    client.dispatchHeld = false;
    QueueClientEvent(server, client);
  }
}

namespace WebSocket_Server {

std::shared_ptr<WsServer> Open(std::int64_t port, WsCallback callback, std::int64_t maximumPayload, int reassemble,
                               const std::string &bindAddress, const std::string &uiAgentMarker) {
  if (!callback || maximumPayload < 1 || static_cast<std::uint64_t>(maximumPayload) > LargestMaximumPayload)
    return nullptr;
  if (!wsnet::isLoopbackAddress(bindAddress)) {
    WriteLog("WebSocket server: refusing to listen on a non-loopback address " + bindAddress);
    return nullptr;
  }
  std::shared_ptr<WsServer> server;
  try {
    server = std::make_shared<WsServer>();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  server->callback = std::move(callback);
  server->maximumPayload = static_cast<std::uint64_t>(maximumPayload);
  server->reassemble = reassemble != 0;
  server->uiAgentMarker = uiAgentMarker;
  bool ipv6 = bindAddress.find(':') != std::string::npos;
  server->wakeFd = wsnet::createWakeFd();
  if (server->wakeFd < 0) return nullptr;
  server->listenFd = wsnet::createListener(port, ipv6, bindAddress);
  if (server->listenFd < 0) return nullptr;
  server->networkMode = ipv6 ? 0x10000001 : 1;
  server->port = wsnet::boundPort(server->listenFd);

  try {
    server->serverThread = std::thread(ServerThread, server);
  } catch (const std::system_error &) {
    return nullptr;
  }
  try {
    server->eventThread = std::thread(EventThread, server);
  } catch (const std::system_error &) {
    server->stopServerThread.store(true);
    wsnet::signalWakeFd(server->wakeFd);
    server->serverThread.join();
    return nullptr;
  }
  return server;
}

void Free(std::shared_ptr<WsServer> &handle) {
  std::shared_ptr<WsServer> server = std::move(handle);
  handle.reset();
  if (!server) return;
  std::thread serverThread = std::move(server->serverThread);
  std::thread eventThread = std::move(server->eventThread);

  server->stopEventThread.store(true);
  {
    std::lock_guard<std::mutex> lock(server->eventMutex);
    server->eventSignal = true;
  }
  server->eventCondition.notify_all();
  joinBounded(*server, eventThread, &WsServer::eventThreadEnded, "event thread");

  server->stopServerThread.store(true);
  wsnet::signalWakeFd(server->wakeFd);
  joinBounded(*server, serverThread, &WsServer::serverThreadEnded, "server thread");
}

std::uint16_t Port(const WsServer &server) { return server.port; }

int NetworkMode(const WsServer &server) { return server.networkMode; }

}  // namespace WebSocket_Server
