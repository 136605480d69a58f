// Owning handle for a libre object: releases its reference with mem_deref.
#pragma once

#include <utility>

extern "C" {
#include <re.h>
}

namespace sipstack {

// Holds one reference to a mem-allocated libre object; move-only. Use on the libre thread only.
template <typename T>
class ReHandle {
 public:
  ReHandle() = default;
  explicit ReHandle(T *object) : m_object(object) {}
  ~ReHandle() { reset(); }
  ReHandle(ReHandle &&other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  ReHandle &operator=(ReHandle &&other) noexcept {
    if (this != &other) reset(std::exchange(other.m_object, nullptr));
    return *this;
  }
  ReHandle(const ReHandle &) = delete;
  ReHandle &operator=(const ReHandle &) = delete;

  T *get() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  // Releases the current object and gives the slot to an allocating function.
  T **out() {
    reset();
    return &m_object;
  }
  void reset(T *object = nullptr) {
    T *old = std::exchange(m_object, object);
    if (old) mem_deref(const_cast<void *>(static_cast<const void *>(old)));
  }
  T *release() { return std::exchange(m_object, nullptr); }

 private:
  T *m_object = nullptr;
};

// A libre timer that is cancelled when the object goes. Loop thread only.
class ReTimer {
 public:
  ReTimer() { tmr_init(&m_tmr); }
  ~ReTimer() { tmr_cancel(&m_tmr); }
  ReTimer(const ReTimer &) = delete;
  ReTimer &operator=(const ReTimer &) = delete;
  void start(uint64_t delayMs, tmr_h *handler, void *arg) { tmr_start(&m_tmr, delayMs, handler, arg); }
  void cancel() { tmr_cancel(&m_tmr); }
  bool running() const { return tmr_isrunning(&m_tmr); }
  // Milliseconds until it fires; 0 when it is not running.
  uint64_t remainingMs() const { return running() ? tmr_get_expire(&m_tmr) : 0; }

 private:
  struct tmr m_tmr;
};

}  // namespace sipstack
