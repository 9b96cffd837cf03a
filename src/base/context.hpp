#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.hpp"
#include "base/timer_wheel.hpp"

namespace qora {

// The cancellation and deadline of one unit of work (a request, a probe), confined to the event
// loop that runs it. A context ends once: when cancel() is called (the client went away, say),
// when its parent ends, or when its deadline passes. Work that waits registers a Watch to be
// told when that happens.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Cause : std::uint8_t { kNone, kCanceled, kDeadlineExceeded };

  // A root context without deadline, ended only by cancel().
  explicit Context(TimerWheel& wheel);
  // A child that ends with `parent` or at `deadline`, whichever comes first.
  Context(Context& parent, Clock::time_point deadline);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  Clock::time_point deadline() const { return deadline_; }
  TimerWheel& wheel() const { return wheel_; }
  // Why the context ended; kNone while it runs. A passed deadline counts even before the
  // wheel has ticked.
  Cause cause() const;
  bool done() const { return cause() != Cause::kNone; }
  // ErrCanceled() or ErrDeadlineExceeded() once done, else an empty Error.
  Error err() const;

  // Ends the context as canceled (or as expired when its deadline has already passed).
  void cancel();

  // Something to tell when the context ends. Derive, or use Watch.
  class Watcher {
   public:
    Watcher() = default;
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

   protected:
    ~Watcher() { detach(); }
    void attach(Context& context);
    void detach();
    virtual void contextDone() = 0;

   private:
    friend class Context;
    Context* context_ = nullptr;
    Watcher* prev_ = nullptr;
    Watcher* next_ = nullptr;
  };

  // Calls `F` once if the context ends while the Watch lives. Made on a context that has already
  // ended, it calls `F` at the loop's next tick.
  template <class F>
  class Watch final : public Watcher {
   public:
    Watch(Context& context, F f) : f_(std::move(f)) { attach(context); }
    ~Watch() = default;

   private:
    void contextDone() override { f_(); }
    F f_;
  };

 private:
  class Expiry final : public TimerWheel::Entry {
   public:
    explicit Expiry(Context& context) : context_(context) {}
    ~Expiry() = default;

   private:
    void expire() override;
    Context& context_;
  };

  class ParentLink final : public Watcher {
   public:
    explicit ParentLink(Context& child) : child_(child) {}
    ~ParentLink() = default;
    void link(Context& parent) { attach(parent); }

   private:
    void contextDone() override;
    Context& child_;
  };

  void end(Cause cause);
  void add(Watcher& watcher);
  void remove(Watcher& watcher);

  TimerWheel& wheel_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Cause ended_ = Cause::kNone;
  Watcher* watchers_ = nullptr;
  Expiry expiry_{*this};
  ParentLink parentLink_{*this};
};

// The errors of an ended context.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

}  // namespace qora
