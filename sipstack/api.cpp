// The public stack operations: each runs on the instance's loop thread.
#include <mutex>

#include "sipstack/codec_registry.h"
#include "sipstack/sip_stack.h"
#include "sipstack/stack_core.h"

namespace sipstack {
namespace {

// g_lifecycleMutex is held for the whole of create() and destroy(), so two racing create() calls
// cannot both pass the current() check. g_instanceMutex is held only for the read or swap of
// g_instance, so other API calls on other threads never wait behind a loop start or stop.
std::mutex g_lifecycleMutex;  // serialises create() and destroy()
std::mutex g_instanceMutex;   // guards g_instance
std::shared_ptr<StackCore> g_instance;
// The generation this thread saw when it called registerThread(). isThreadRegistered() compares it
// with g_generation, so a registration made under an earlier instance stops counting once create()
// bumps the counter. Example: a thread that never registered keeps 0, while the first create()
// sets g_generation to 1.
thread_local uint64_t t_registeredGeneration = 0;
std::atomic<uint64_t> g_generation{0};

// This returns a copy of the shared_ptr. The caller's StackCore therefore stays alive even if
// destroy() empties g_instance in the meantime.
std::shared_ptr<StackCore> current() {
  std::lock_guard lock(g_instanceMutex);
  return g_instance;
}

// Runs fn(core) on the loop thread of the current instance.
template <typename Fn>
Status onStack(Fn &&fn) {
  // The local shared_ptr keeps the core alive until call() returns. call() hands back fn's Status,
  // so this thread waits for the loop thread, which lets fn and everything it captures by
  // reference stay on this stack.
  std::shared_ptr<StackCore> core = current();
  if (!core) return kErrStackNotRunning;
  StackCore *raw = core.get();
  return core->loop().call([raw, &fn]() -> Status { return fn(*raw); });
}

}  // namespace

std::shared_ptr<StackCore> currentStack() { return current(); }

Status create() {
  // Calling create() from a loop thread is refused with kErrWrongThread before any lock is taken.
  if (LoopThread::currentIsLoopThread()) return kErrWrongThread;
  std::lock_guard lifecycle(g_lifecycleMutex);
  if (current()) return kErrExists;
  auto core = std::make_shared<StackCore>();
  StackCore *raw = core.get();
  // setupLoop runs on the new loop thread. If it fails, the core is dropped, g_instance stays
  // empty and the generation is not bumped.
  const Status status = core->loop().start([raw] { return raw->setupLoop(); });
  if (status != kSuccess) return status;
  // The generation is bumped before the instance is published. Threads registered with an earlier
  // instance therefore already count as unregistered when the new one becomes visible.
  ++g_generation;
  std::lock_guard lock(g_instanceMutex);
  g_instance = std::move(core);
  return kSuccess;
}

Status init(const StackConfig &config, const LoggingConfig &logging) {
  return onStack([&](StackCore &core) { return core.init(config, logging); });
}

Status createTransport(TransportType type, const TransportConfig &config, int *id) {
  return onStack([&](StackCore &core) { return core.createTransport(type, config, id); });
}

Status getTransportInfo(int transportId, TransportInfo *info) {
  return onStack([&](StackCore &core) { return core.transportInfo(transportId, info); });
}

Status start() {
  return onStack([](StackCore &core) { return core.start(); });
}

// The instance is taken out of g_instance first. From then on, onStack and isCreated() see no
// stack, even while beginShutdown and teardown still run on the loop. When no instance exists, the
// result is kSuccess.
Status destroy(unsigned flags) {
  if (LoopThread::currentIsLoopThread()) return kErrWrongThread;
  std::lock_guard lifecycle(g_lifecycleMutex);
  std::shared_ptr<StackCore> core;
  {
    std::lock_guard lock(g_instanceMutex);
    core = std::move(g_instance);
  }
  if (!core) return kSuccess;
  StackCore *raw = core.get();
  // kDestroyNoTxMsg is passed to beginShutdown as its quiet flag.
  const bool quiet = (flags & kDestroyNoTxMsg) != 0;
  core->loop().stop([raw, quiet] { raw->beginShutdown(quiet); }, [raw] { raw->teardown(); });
  return kSuccess;
}

bool isCreated() { return current() != nullptr; }

// The name is ignored. Only the current generation is recorded, and without an instance the call
// fails.
Status registerThread(const std::string &) {
  if (!current()) return kErrStackNotRunning;
  t_registeredGeneration = g_generation.load();
  return kSuccess;
}

bool isThreadRegistered() {
  // The loop thread always counts as registered, whatever generation it recorded.
  if (LoopThread::currentIsLoopThread()) return true;
  return current() && t_registeredGeneration == g_generation.load();
}

Status addAccount(const AccountConfig &config, bool isDefault, int *accountId) {
  return onStack([&](StackCore &core) { return core.addAccount(config, isDefault, accountId); });
}

Status deleteAccount(int accountId) {
  return onStack([&](StackCore &core) { return core.deleteAccount(accountId); });
}

Status getAccountInfo(int accountId, AccountInfo *info) {
  return onStack([&](StackCore &core) { return core.accountInfo(accountId, info); });
}

Status setRegistration(int accountId, bool renew) {
  return onStack([&](StackCore &core) { return core.setRegistration(accountId, renew); });
}

// id stays kInvalidId when no stack exists, because onStack then returns without running the
// lambda.
int defaultAccount() {
  int id = kInvalidId;
  onStack([&](StackCore &core) {
    id = core.defaultAccount();
    return kSuccess;
  });
  return id;
}

Status makeCall(int accountId, const std::string &destination, int *callId) {
  return onStack([&](StackCore &core) { return core.makeCall(accountId, destination, callId); });
}

Status answerCall(int callId, int code) {
  return onStack([&](StackCore &core) { return core.answerCall(callId, code); });
}

Status hangupCall(int callId, int code) {
  return onStack([&](StackCore &core) { return core.hangupCall(callId, code); });
}

Status setHold(int callId) {
  return onStack([&](StackCore &core) { return core.setHold(callId); });
}

Status reinvite(int callId, unsigned options) {
  return onStack([&](StackCore &core) { return core.reinvite(callId, options); });
}

Status transfer(int callId, const std::string &destination) {
  return onStack([&](StackCore &core) { return core.transfer(callId, destination); });
}

Status transferReplaces(int callId, int destCallId, unsigned options) {
  return onStack([&](StackCore &core) { return core.transferReplaces(callId, destCallId, options); });
}

Status sendDtmf(int callId, const std::string &digits) {
  return onStack([&](StackCore &core) { return core.sendDtmf(callId, digits); });
}

Status getCallInfo(int callId, CallInfo *info) {
  return onStack([&](StackCore &core) { return core.callInfo(callId, info); });
}

// This is false when getCallInfo fails (no stack, id out of range, no call in the slot) and when
// the call is Disconnected.
bool isCallActive(int callId) {
  CallInfo info;
  return getCallInfo(callId, &info) == kSuccess && info.state != InviteState::Disconnected;
}

Status enumCalls(std::vector<int> *ids, size_t maxCount) {
  return onStack([&](StackCore &core) { return core.enumCalls(ids, maxCount); });
}

// Any failure of enumCalls counts as 0 calls.
int callCount() {
  std::vector<int> ids;
  return enumCalls(&ids) == kSuccess ? static_cast<int>(ids.size()) : 0;
}

Status getCallConfPort(int callId, int *slot) {
  return onStack([&](StackCore &core) { return core.callConfPort(callId, slot); });
}

// The Status of the loop call is discarded, so this does nothing when no stack exists.
void hangupAll() {
  onStack([](StackCore &core) {
    core.hangupAll();
    return kSuccess;
  });
}

Status setCallMediaFactory(CallMediaFactory *factory) {
  return onStack([&](StackCore &core) {
    core.setMediaFactory(factory);
    return kSuccess;
  });
}

Status addBuddy(const BuddyConfig &config, int *buddyId) {
  return onStack([&](StackCore &core) { return core.addBuddy(config, buddyId); });
}

Status deleteBuddy(int buddyId) {
  return onStack([&](StackCore &core) { return core.deleteBuddy(buddyId); });
}

Status getBuddyInfo(int buddyId, BuddyInfo *info) {
  return onStack([&](StackCore &core) { return core.buddyInfo(buddyId, info); });
}

Status subscribeBuddy(int buddyId, bool subscribe) {
  return onStack([&](StackCore &core) { return core.subscribeBuddy(buddyId, subscribe); });
}

// A buddy is valid when its slot is in range and filled and the stack is running.
bool isBuddyValid(int buddyId) {
  BuddyInfo info;
  return getBuddyInfo(buddyId, &info) == kSuccess;
}

}  // namespace sipstack
