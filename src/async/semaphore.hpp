// A counting semaphore whose permits are only ever taken without waiting: a
// caller that finds none free is refused at once. A permit goes back when its
// holder drops it. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace tarv {

class SemaphorePermit;

class Semaphore {
 public:
  explicit Semaphore(std::uint64_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // One permit, or nullopt when every permit is held.
  std::optional<SemaphorePermit> try_acquire();
  std::uint64_t available() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept : state_(std::move(other.state_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  // Gives the permit back now; later calls and the destructor do nothing.
  void release();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<Semaphore::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Semaphore::State> state_;
};

}  // namespace tarv
