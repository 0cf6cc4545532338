/*
 * Keeps, per thread, the interrupt scope of the running job and whether this thread opened it.
 * Scopes and forwards save the previous pair and put it back when destroyed, so they must be
 * destroyed in reverse order of construction. interrupt_requested asks the check only on the
 * opening thread, at most once per interval, and then sets the scope's atomic stop flag, which
 * forwarded pool threads read.
 */
#include "interrupt/interrupt.hpp"

namespace pelmora {

namespace {

struct Installed {
  InterruptScope* scope = nullptr;
  bool owned = false;  // the thread that opened the scope: the only one that asks the check
};

thread_local Installed current;

}  // namespace

InterruptScope::InterruptScope(InterruptCheck& check, std::chrono::steady_clock::duration interval)
    : check_(check),
      interval_(interval),
      next_poll_(std::chrono::steady_clock::now() + interval),
      previous_(current.scope),
      previous_owned_(current.owned) {
  current = {this, true};
}

InterruptScope::~InterruptScope() { current = {previous_, previous_owned_}; }

InterruptScope* current_interrupt_scope() { return current.scope; }

InterruptForward::InterruptForward(InterruptScope* scope) : previous_(current.scope), previous_owned_(current.owned) {
  // A task that runs on the job's own thread keeps asking the check.
  if (scope != current.scope) current = {scope, false};
}

InterruptForward::~InterruptForward() { current = {previous_, previous_owned_}; }

bool interrupt_requested() {
  const Installed installed = current;
  if (installed.scope == nullptr) return false;
  InterruptScope& scope = *installed.scope;
  if (scope.stopped()) return true;
  // A forwarded pool thread never calls the check; it returns true only after the owner has set
  // the flag.
  if (!installed.owned) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < scope.next_poll_) return false;
  scope.next_poll_ = now + scope.interval_;
  if (!scope.check_.stop_requested()) return false;
  scope.stopped_.store(true, std::memory_order_relaxed);
  return true;
}

bool interrupt_seen() { return current.scope != nullptr && current.scope->stopped(); }

}  // namespace pelmora
