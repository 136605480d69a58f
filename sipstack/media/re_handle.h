// An owning handle of a libre object: mem_deref on reset and destruction.
#pragma once

#include <re.h>

namespace sipstack::media {

template <typename T>
class ReHandle {
 public:
  ReHandle() = default;
  explicit ReHandle(T *p) : m_p(p) {}
  ~ReHandle() { reset(); }
  ReHandle(const ReHandle &) = delete;
  ReHandle &operator=(const ReHandle &) = delete;
  ReHandle(ReHandle &&o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  ReHandle &operator=(ReHandle &&o) noexcept {
    if (this != &o) {
      reset();
      m_p = o.m_p;
      o.m_p = nullptr;
    }
    return *this;
  }
  void reset() {
    if (m_p) mem_deref(m_p);
    m_p = nullptr;
  }
  T *get() const { return m_p; }
  // For libre's allocators, which write the new object through a T**; drops the old one first.
  T **out() {
    reset();
    return &m_p;
  }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T *m_p = nullptr;
};

}  // namespace sipstack::media
