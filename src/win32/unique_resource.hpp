// SPDX-License-Identifier: Apache-2.0
// One owner for an operating-system resource (a descriptor, a handle): it is
// released on every path. The backends name their kinds (unique_fd_posix.hpp,
// unique_handle_win.hpp).
#pragma once

#include <utility>

namespace korvane::installer::win32 {

// Traits: `Value`, `none()` (the value owning nothing), `valid(v)` and
// `close(v)`. Move-only; the destructor closes what it owns.
template <class Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() = default;
  explicit UniqueResource(Value v) noexcept : v_(v) {}
  UniqueResource(UniqueResource&& o) noexcept : v_(o.release()) {}
  UniqueResource& operator=(UniqueResource&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  [[nodiscard]] Value get() const noexcept { return v_; }
  explicit operator bool() const noexcept { return Traits::valid(v_); }
  // Gives the resource up without closing it.
  [[nodiscard]] Value release() noexcept { return std::exchange(v_, Traits::none()); }
  void reset(Value v = Traits::none()) noexcept {
    if (Traits::valid(v_)) Traits::close(v_);
    v_ = v;
  }

 private:
  Value v_ = Traits::none();
};

}  // namespace korvane::installer::win32
