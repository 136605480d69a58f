// Records of the WebSocket server shared by its threads, and the operations they use on them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "uichannel/ws_server.h"

// One received frame while it is read and until the event thread takes it. `data` holds the frame
// from its first header byte on, plus three spare bytes behind it.
struct WsRxFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t bytesReceived = 0;
  std::uint64_t bytesExpected = 0;
  std::uint64_t payloadOffset = 0;
  std::uint64_t payloadSize = 0;
};

// Encoded bytes (a frame or a handshake answer) waiting to be written.
struct WsTxItem {
  std::vector<std::uint8_t> data;
  std::size_t bytesSent = 0;
};

// A client's items waiting to be written, with the bytes they hold counted alongside, so that
// the back-pressure bounds can count bytes as well as items.
class WsTxQueue {
 public:
  bool empty() const { return m_items.empty(); }
  std::size_t size() const { return m_items.size(); }
  std::uint64_t bytes() const { return m_bytes; }
  WsTxItem &front() { return m_items.front(); }
  void push_back(WsTxItem &&item) {
    const std::size_t held = item.data.size();
    m_items.push_back(std::move(item));
    m_bytes += held;
  }
  void push_front(WsTxItem &&item) {
    const std::size_t held = item.data.size();
    m_items.push_front(std::move(item));
    m_bytes += held;
  }
  void pop_front() {
    m_bytes -= m_items.front().data.size();
    m_items.pop_front();
  }
  void pop_back() {
    m_bytes -= m_items.back().data.size();
    m_items.pop_back();
  }

 private:
  std::deque<WsTxItem> m_items;
  std::uint64_t m_bytes = 0;
};

// The opening handshake while it is collected and after it was taken apart.
struct WsRequest {
  std::vector<char> headerBuffer;  // empty while nothing is collected and once complete
  std::size_t headerFill = 0;
  std::string requestLine;
  std::map<std::string, std::string> headerMap;  // lower-case name -> value (cut at a second ':')
  std::map<std::string, std::string> fullValues;  // lower-case name -> whole trimmed value
};

// How the server thread closes a connection handed to it: with FIN after the pending bytes and
// lingering to drop the peer's late input, with a reset, or plainly (the peer is gone).
enum class WsCloseKind { Clean, Reset, Lost };
struct WsHandedOverConnection {
  int fd = -1;
  WsCloseKind kind = WsCloseKind::Clean;
};

// Milliseconds of a clock that only moves forward; 0 is never a real reading.
std::int64_t WsClock();

// Back-pressure on one client: while its received, unhandled frames or its unwritten items reach
// these bounds, its socket is not read, so TCP holds it back and memory stays bounded. Reading
// resumes once the received frames are down to half the bounds. While its unwritten bytes reach
// TransmitListByteLimit, its received frames are not handed to the application either (each may
// be answered at length); they wait until the client has taken its answers below the bound.
inline constexpr std::size_t ReceiveListFrameLimit = 256;
inline constexpr std::uint64_t ReceiveListByteLimit = 16u << 20;
inline constexpr std::size_t TransmitListItemLimit = 1024;
inline constexpr std::uint64_t TransmitListByteLimit = 64u << 20;
// Frames sent to a client from elsewhere (events) are not held back by the above: a client whose
// unwritten bytes reach this bound has not read for long; a further frame is refused and the
// client disconnected, so that what a client does not read never grows without bound.
inline constexpr std::uint64_t TransmitListRefuseLimit = 2 * TransmitListByteLimit;

inline constexpr int WsModeHandshake = 0;
inline constexpr int WsModeWebSocket = 1;

// One accepted connection. Every field is guarded by its server's mutex, except the frame
// reader's own state (`partialFrame`, `input` and its bounds), which only the server thread
// touches, with or without the lock.
struct WsClient {
  WsClientId id = 0;
  int connection = -1;  // socket descriptor; -1 once the peer closed or the server closed it
  WsRequest request;
  std::unique_ptr<WsRxFrame> partialFrame;
  // Bytes taken from the socket ahead of the frame reader, which asks for a frame's bytes piece
  // by piece: one read takes what the socket has. [inputBegin, inputEnd) is still unread.
  std::vector<std::uint8_t> input;
  std::size_t inputBegin = 0;
  std::size_t inputEnd = 0;
  std::deque<WsRxFrame> receiveList;
  std::uint64_t receiveListBytes = 0;  // buffer bytes held by receiveList
  bool readPaused = false;             // the socket is left unread (back-pressure, see above)
  WsTxQueue transmitList;
  // Its next received frame waits for its unwritten bytes to drop below TransmitListByteLimit;
  // the send that takes them below queues the client again.
  bool dispatchHeld = false;
  // A sending thread is writing a frame to the socket without the lock: nobody else writes to it
  // meanwhile; what the socket does not take goes back to the front of the transmit list.
  bool sending = false;
  std::vector<WsFrame> fragmentList;
  std::uint64_t fragmentByteTotal = 0;
  int mode = WsModeHandshake;
  bool connectPending = false;
  bool disconnectRequested = false;  // once set, never cleared
  std::int64_t disconnectDeadline = 0;
  std::int64_t handshakeDeadline = 0;
  bool inEventQueue = false;
  bool connectDelivered = false;
};

class WsServer {
 public:
  WsServer() = default;
  WsServer(const WsServer &) = delete;
  WsServer &operator=(const WsServer &) = delete;
  ~WsServer();

  // Set by Open before the threads start; read-only afterwards.
  int listenFd = -1;
  std::uint16_t port = 0;
  int networkMode = 0;
  WsCallback callback;
  std::uint64_t maximumPayload = 0;
  bool reassemble = false;
  std::string uiAgentMarker;
  int wakeFd = -1;  // eventfd that makes the server thread leave its wait
  // Time a new connection has for its opening handshake; tests shorten it.
  std::atomic<std::int64_t> handshakeTimeoutMs{45000};

  // Guards `clients`, `eventQueue`, `closingConnections` and every field of every WsClient.
  std::mutex mutex;
  std::map<WsClientId, std::unique_ptr<WsClient>> clients;  // ids ascend, so this is acceptance order
  std::deque<WsClient *> eventQueue;                        // clients with work for the event thread
  // Connections to close: by the event thread (clean or reset) or lost (the peer went away). Only
  // the server thread closes descriptors, and never one that a send is using (`sendsInFlight`),
  // so a descriptor number is never reused while a thread may still read or write it.
  std::vector<WsHandedOverConnection> closingConnections;
  // Descriptors written to without the lock just now, one entry per send.
  std::vector<int> sendsInFlight;
  // Set once the server thread closes everything: no send starts any more.
  bool socketsClosed = false;
  // Removed client records, freed by the server thread at its next cycle: it may still be
  // reading into one without the lock.
  std::vector<std::unique_ptr<WsClient>> retiredClients;

  // Cleanly closed connections whose late input is still read and dropped: (descriptor, time by
  // which they are reset). Server thread only.
  std::vector<std::pair<int, std::int64_t>> lingering;

  // Server thread only: where the next cycle starts serving readable connections (so that each
  // gets its turn), and the pause of accepting after the process ran out of descriptors.
  std::size_t readCursor = 0;
  std::int64_t acceptPausedUntil = 0;
  std::int64_t refusedAccepts = 0;  // accepts failed for lack of resources since the last success

  // The event semaphore: at most one pending signal. Set and cleared under eventMutex; atomic so
  // that the event thread may watch it without the lock for a short while after an event.
  std::mutex eventMutex;
  std::condition_variable eventCondition;
  std::atomic<bool> eventSignal{false};

  std::atomic<bool> stopEventThread{false};
  std::atomic<bool> stopServerThread{false};
  std::atomic<bool> wakePending{false};

  // Thread ends, for Free's bounded waits.
  std::mutex endMutex;  // guards the two flags below
  std::condition_variable endCondition;
  bool serverThreadEnded = false;
  bool eventThreadEnded = false;

  // Used only by Open and Free (the application's thread).
  std::thread serverThread;
  std::thread eventThread;
};

// --- Operations below are called with server.mutex held unless said otherwise. ---

// Puts `client` at the end of the event queue unless it stands there; wakes the event thread.
int QueueClientEvent(WsServer &server, WsClient &client);
// Takes the first client off the event queue (nullptr when empty) and clears its flag.
WsClient *PopQueuedClient(WsServer &server);
// Takes `client` off the event queue if it stands there.
void RemoveQueuedClient(WsServer &server, WsClient &client);
// The client with this id, or nullptr.
WsClient *FindClient(WsServer &server, WsClientId id);
// Makes the server thread leave its wait soon. Any thread, lock or not.
void WakeServerThread(WsServer &server);
// Whether the client's unwritten bytes hold back the handing over of its next frame.
inline bool AnswersBacklogged(const WsClient &client) {
  return client.transmitList.bytes() >= TransmitListByteLimit;
}
// Drops the transmit list's first item, now written: queues the client when it waits for that
// (its disconnection, or its frames held back by its unwritten bytes).
void TakeWrittenItem(WsServer &server, WsClient &client);
// Writes what the socket takes. 1 when the transmit list is empty afterwards (or the connection was
// lost on a hard error), 0 when bytes are left because the socket took no more.
int FlushSendQueue(WsServer &server, WsClient &client);
// The peer is gone (orderly close or a hard socket error): hands the socket to the server thread
// to close, marks the client, queues it.
void MarkConnectionLost(WsServer &server, WsClient &client);
// The event thread's close: hands the descriptor to the server thread; `reset` drops unsent bytes.
void CloseClientConnection(WsServer &server, WsClient &client, bool reset);
// Marks the client for disconnection and queues it.
void RequestDisconnect(WsServer &server, WsClient &client);
// Removes the client from the queue and the client list; the record is freed by the server
// thread's next cycle.
void RemoveClient(WsServer &server, WsClient &client);

// Handshake reader: one data event of a client in handshake mode.
void ReadUpgradeRequest(WsServer &server, WsClient &client);
// Frame reader: one data event of a client in WebSocket mode. Reads a bounded share (one turn):
// at most FramesPerTurn frames, and nothing while the client is held back. Input left over in
// the client's `input` when the turn ends is read at the next turn without waiting for the
// socket (see HasPendingInput). The socket is read and the frames cut with `lock` released; the
// frames join the receive list once it is taken again. Gone: the client was closed or removed
// meanwhile, so what was read is dropped and `client` must not be touched any more.
inline constexpr int FramesPerTurn = 32;
enum class ReadOutcome { Nothing, Read, PeerGone, Gone };
ReadOutcome ReadFrames(WsServer &server, WsClient &client, std::unique_lock<std::mutex> &lock);
// Bytes already taken from the socket wait for the frame reader.
inline bool HasPendingInput(const WsClient &client) { return client.inputBegin < client.inputEnd; }

// Whether the client's socket must be left unread now; updates its readPaused flag. The event
// thread wakes the server thread when a paused client's received frames have drained.
bool HoldBackReading(WsClient &client);
// The receive list is down to half its bounds, so a paused client may be read again.
bool ReceiveListDrained(const WsClient &client);
// Frame encoder: appends one frame; 1 when queued. A frame that stands alone is offered to the
// socket at once (under the lock: for the module's own control frames; the sending entry points
// write without it).
int QueueFrame(WsServer &server, WsClient &client, std::uint8_t fin, std::uint8_t rsv, std::uint8_t opcode,
               const std::uint8_t *payload, std::int64_t size);
// Queues a close frame with `status` (0: no payload) and `reason`.
int CloseClient(WsServer &server, WsClient *client, std::uint16_t status, const std::string &reason);

// The event thread's worker; takes and releases server.mutex itself. 1 when a client was served.
int DispatchEvents(WsServer &server);
