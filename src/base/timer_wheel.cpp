#include "base/timer_wheel.hpp"

#include <algorithm>

#include "base/assert.hpp"

namespace qora {

void TimerWheel::Entry::cancel() {
  if (wheel_ != nullptr) {
    wheel_->unlink(*this);
  }
}

TimerWheel::TimerWheel(asio::io_context& io) : timer_(io), epoch_(Clock::now()) {}

TimerWheel::~TimerWheel() {
  for (List& slot : slots_) {
    while (!slot.empty()) {
      unlink(slot.front());
    }
  }
}

std::int64_t TimerWheel::tickOf(Clock::time_point t) const {
  return std::max<std::int64_t>(0, (t - epoch_) / kTick);
}

void TimerWheel::schedule(Entry& entry, Clock::time_point at) {
  entry.cancel();
  entry.expiry_ = at;
  place(entry);
  arm();
}

void TimerWheel::place(Entry& entry) {
  // Entries already due fire at the next tick; entries past the horizon wait in its last slot
  // and are placed again when that slot comes round.
  const std::int64_t tick = std::clamp(tickOf(entry.expiry_), cursor_, cursor_ + kSlots - 1);
  link(entry, slots_[static_cast<std::size_t>(tick % kSlots)]);
}

void TimerWheel::link(Entry& entry, List& list) {
  QORA_ASSERT(entry.wheel_ == nullptr && !entry.hook_.is_linked());
  entry.wheel_ = this;
  list.push_back(entry);  // entries due in one tick fire in the order they were scheduled
  ++count_;
}

void TimerWheel::unlink(Entry& entry) {
  QORA_ASSERT(entry.wheel_ == this && entry.hook_.is_linked() && count_ > 0);
  entry.hook_.unlink();
  entry.wheel_ = nullptr;
  --count_;
}

void TimerWheel::arm() {
  if (armed_ || count_ == 0) {
    return;
  }
  armed_ = true;
  timer_.expires_at(epoch_ + (cursor_ + 1) * kTick);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    armed_ = false;
    if (!ec) {
      advance();
    }
    arm();
  });
}

void TimerWheel::advance() {
  const Clock::time_point now = Clock::now();
  const std::int64_t last = tickOf(now);
  for (std::int64_t steps = 0; cursor_ <= last && steps < kSlots; ++steps) {
    List& slot = slots_[static_cast<std::size_t>(cursor_ % kSlots)];
    ++cursor_;
    // Move the slot aside: an entry's callback may cancel or reschedule any other entry.
    firing_.splice(firing_.end(), slot);
    while (!firing_.empty()) {
      Entry& entry = firing_.front();
      unlink(entry);
      if (entry.expiry_ <= now) {
        entry.expire();
      } else {
        place(entry);
      }
    }
  }
  cursor_ = std::max(cursor_, last + 1);
}

}  // namespace qora
