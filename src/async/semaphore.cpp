/*
 * Counts free permits under a mutex; a permit shares the counter's state and adds its one back on
 * release.
 */
#include "async/semaphore.hpp"

#include <mutex>

namespace tarv {

struct Semaphore::State {
  mutable std::mutex mutex;
  std::uint64_t available;
};

Semaphore::Semaphore(std::uint64_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  // Tested under the same lock as the decrement, because the unsigned count would wrap from 0 to
  // its maximum.
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return SemaphorePermit(state_);
}

std::uint64_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Without this the permit held so far would never be counted back.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->available;
  state_.reset();
}

}  // namespace tarv
