#pragma once

// A caller's way to stop a long job early: for the Python module, a pending signal such as
// Ctrl-C. The core knows nothing of the caller; its long loops poll `interrupt_requested()`,
// and a stopped job unwinds as an error value (SarimaxError::interrupted).

#include <atomic>
#include <chrono>

namespace pelmora {

class InterruptCheck {
 public:
  // True when the job should stop. Called only on the thread that opened the scope, at most
  // once per poll interval.
  virtual bool stop_requested() = 0;

 protected:
  ~InterruptCheck() = default;
};

// Often enough to stop within a second even when one likelihood evaluation takes a few hundred
// milliseconds; seldom enough that the check's cost (the Python module re-takes the interpreter
// lock) does not show in any timing.
inline constexpr std::chrono::milliseconds kInterruptPollInterval{100};

// Installs a check on this thread for the life of the scope; scopes nest.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptCheck& check,
                          std::chrono::steady_clock::duration interval = kInterruptPollInterval);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Whether the check asked to stop while the scope was open.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  friend bool interrupt_requested();

  InterruptCheck& check_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_poll_;  // touched by the owning thread only
  std::atomic<bool> stopped_{false};
  InterruptScope* previous_;
  bool previous_owned_;
};

// The scope of this thread's job (null without one), to hand to the pool tasks it spawns.
InterruptScope* current_interrupt_scope();

// Joins a pool task to the job of `scope` (null: no job) for the life of the object: the task's
// polls see a stop once the job's own thread has seen it. Only that thread asks the check.
class InterruptForward {
 public:
  explicit InterruptForward(InterruptScope* scope);
  ~InterruptForward();
  InterruptForward(const InterruptForward&) = delete;
  InterruptForward& operator=(const InterruptForward&) = delete;

 private:
  InterruptScope* previous_;
  bool previous_owned_;
};

// Polled by long loops: true once the current job has been asked to stop, and on every call
// after. Without a scope it is a thread-local read; on the job's thread it adds a clock read.
bool interrupt_requested();

// Whether the current job has been asked to stop, without polling the check.
bool interrupt_seen();

}  // namespace pelmora
