/*
 * Lets one run at a time hold a slot, with or without a caller waiting for it. Run and Start both
 * claim the slot and hand the function to a task; a guard on that task frees the slot. The state
 * is shared with the task, so it outlives a RunSlot destroyed during a run.
 */
#include "internal/base/run_slot.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/base/signal.h"
#include "internal/base/task.h"

namespace orvid::base {

struct RunSlot::State {
  mutable std::mutex mu;
  std::condition_variable idle;
  bool running = false;
  std::optional<Context> ctx;

  // Tests and sets running under one lock, so two callers cannot both win. Each run gets a new
  // context, so an earlier cancellation does not carry over.
  std::optional<Context> Claim() {
    std::lock_guard lk(mu);
    if (running) return std::nullopt;
    running = true;
    ctx = Context::Background().WithCancel();
    return ctx;
  }
  void Release() {
    {
      std::lock_guard lk(mu);
      if (ctx) ctx->Cancel();
      ctx.reset();
      running = false;
    }
    idle.notify_all();
  }
};

namespace {
// Starts fn on its own task; the slot is freed however fn ends, then released runs and done closes.
void Launch(const std::shared_ptr<RunSlot::State>& s, const std::string& name, const Context& ctx,
            std::function<void(const Context&)> fn, std::function<void()> released, Signal done) {
  Go(name, [s, ctx, fn = std::move(fn), released = std::move(released), done] {
    // The slot is freed before done closes, so a caller woken by done finds it free. released is
    // called last. The destructor also runs when fn throws.
    struct Guard {
      std::shared_ptr<RunSlot::State> s;
      std::function<void()> released;
      Signal done;
      ~Guard() {
        s->Release();
        done.Close();
        if (released) released();
      }
    } g{s, released, done};
    fn(ctx);
  });
}
}  // namespace

RunSlot::RunSlot() : s_(std::make_shared<State>()) {}

RunSlot::Outcome RunSlot::Run(const std::string& name, std::function<void(const Context&)> fn,
                              std::chrono::nanoseconds limit, std::chrono::nanoseconds grace,
                              std::function<void()> released) {
  auto ctx = s_->Claim();
  if (!ctx) return Outcome::Busy;
  Signal done;
  Launch(s_, name, *ctx, std::move(fn), std::move(released), done);
  if (done.Wait(limit)) return Outcome::Done;
  // Cancels this run's own context, not whichever run holds the slot by now.
  ctx->Cancel();
  if (done.Wait(grace)) return Outcome::Done;
  return Outcome::TimedOut;
}

bool RunSlot::Start(const std::string& name, std::function<void(const Context&)> fn, std::function<void()> released) {
  auto ctx = s_->Claim();
  if (!ctx) return false;
  Launch(s_, name, *ctx, std::move(fn), std::move(released), Signal());
  return true;
}

bool RunSlot::Running() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

bool RunSlot::WaitIdle(std::chrono::nanoseconds d) const {
  std::unique_lock lk(s_->mu);
  return s_->idle.wait_for(lk, d, [&] { return !s_->running; });
}

void RunSlot::Cancel() const {
  std::lock_guard lk(s_->mu);
  if (s_->ctx) s_->ctx->Cancel();
}

}  // namespace orvid::base
