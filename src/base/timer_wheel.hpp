#pragma once

#include <array>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstdint>

#include "base/asio.hpp"

namespace qora {

// Coarse timers for one event loop: O(1) scheduling and cancellation, one Asio timer per loop
// ticking only while entries exist. Meant for the many limits that rarely fire (idle, header,
// deadlines), where a precision of one tick is plenty. Use only from the loop's thread.
class TimerWheel {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kTick = std::chrono::milliseconds(10);

  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool scheduled() const { return wheel_ != nullptr; }
    Clock::time_point expiry() const { return expiry_; }
    void cancel();

   protected:
    ~Entry() { cancel(); }
    virtual void expire() = 0;

   private:
    friend class TimerWheel;
    // Unlinks itself from whichever list holds it, without needing the list.
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>
        hook_;
    TimerWheel* wheel_ = nullptr;
    Clock::time_point expiry_{};
  };

  // An entry that calls `F` when it expires.
  template <class F>
  class Callback final : public Entry {
   public:
    explicit Callback(F f) : f_(std::move(f)) {}
    ~Callback() = default;

   private:
    void expire() override { f_(); }
    F f_;
  };

  explicit TimerWheel(asio::io_context& io);
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;
  ~TimerWheel();

  // (Re)schedules `entry` to expire at `at`; a time in the past expires at the next tick.
  void schedule(Entry& entry, Clock::time_point at);
  std::size_t size() const { return count_; }

 private:
  static constexpr std::int64_t kSlots = 8192;  // about 82 s of ticks before wrapping

  using List = boost::intrusive::list<
      Entry, boost::intrusive::member_hook<Entry, decltype(Entry::hook_), &Entry::hook_>,
      boost::intrusive::constant_time_size<false>>;

  std::int64_t tickOf(Clock::time_point t) const;
  void link(Entry& entry, List& list);
  void unlink(Entry& entry);
  void place(Entry& entry);
  void arm();
  void advance();

  asio::steady_timer timer_;
  Clock::time_point epoch_;
  std::int64_t cursor_ = 0;  // first tick not yet processed
  std::size_t count_ = 0;
  bool armed_ = false;
  std::array<List, kSlots> slots_{};
  List firing_{};  // entries taken from the slot whose tick is being processed
};

}  // namespace qora
