#pragma once

#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstdint>

#include "base/error.hpp"
#include "base/timer_wheel.hpp"

namespace qora {

// The cancellation and deadline of one unit of work (a request, a probe), confined to the event
// loop that runs it. A context ends once: when cancel() is called (the client went away, say),
// when its parent ends, or when its deadline passes. Work that waits registers a Watch to be
// told when that happens. Nothing is armed until somebody watches: a context nobody waits on
// costs no timer and no link to its parent.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Cause : std::uint8_t { kNone, kCanceled, kDeadlineExceeded };

  // Told once, when the first watcher of a root context or of any of its descendants arrives.
  // A connection uses it to start noticing a client that goes away only when it matters.
  class Activation {
   public:
    virtual void contextWatched() = 0;

   protected:
    ~Activation() = default;
  };

  // A root context without deadline, ended only by cancel().
  explicit Context(TimerWheel& wheel, Activation* activation = nullptr);
  // A child that ends with `parent` or at `deadline`, whichever comes first.
  Context(Context& parent, Clock::time_point deadline);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  Clock::time_point deadline() const { return deadline_; }
  TimerWheel& wheel() const { return wheel_; }
  // Why the context ended; kNone while it runs. A passed deadline counts even before the
  // wheel has ticked, and so does an ended ancestor.
  Cause cause() const;
  bool done() const { return cause() != Cause::kNone; }
  // ErrCanceled() or ErrDeadlineExceeded() once done, else an empty Error.
  Error err() const;

  // Ends the context as canceled, unless it has already ended (its deadline counts).
  void cancel();

  // Something to tell when the context ends. Derive, or use Watch.
  class Watcher {
   public:
    Watcher() = default;
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

   protected:
    ~Watcher() { detach(); }
    // Starts watching; a context that has already ended tells at the loop's next tick, so the
    // caller can finish starting the wait it guards.
    void attach(Context& context);
    void detach();
    virtual void contextDone() = 0;

   private:
    friend class Context;
    Context* context_ = nullptr;
    boost::intrusive::list_member_hook<> hook_;
  };

  // Calls `F` once if the context ends while the Watch lives.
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
  struct End {
    Cause cause = Cause::kNone;
    Clock::time_point at{};
  };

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
    bool linked() const;

   private:
    void contextDone() override;
    Context& child_;
  };

  using Watchers = boost::intrusive::list<
      Watcher, boost::intrusive::member_hook<Watcher, decltype(Watcher::hook_), &Watcher::hook_>,
      boost::intrusive::constant_time_size<false>>;

  // How and when the context ended, looking at its deadline and its ancestors.
  End end() const;
  void finish(Cause cause, Clock::time_point at);
  void notifyAll();
  void add(Watcher& watcher);
  void remove(Watcher& watcher);

  TimerWheel& wheel_;
  Context* parent_ = nullptr;
  Activation* activation_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  End ended_;
  bool watched_ = false;
  Watchers watchers_;
  Expiry expiry_{*this};
  ParentLink parentLink_{*this};
};

// The errors of an ended context.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

}  // namespace qora
