#include "base/context.hpp"

#include <algorithm>

namespace qora {

const Error& ErrCanceled() {
  static const Error error = Error::New("context canceled");
  return error;
}

const Error& ErrDeadlineExceeded() {
  static const Error error = Error::New("context deadline exceeded");
  return error;
}

Context::Context(TimerWheel& wheel) : wheel_(wheel) {}

Context::Context(Context& parent, Clock::time_point deadline)
    : wheel_(parent.wheel_), deadline_(std::min(deadline, parent.deadline_)) {
  if (parent.ended_ != Cause::kNone) {
    ended_ = parent.ended_;
  } else {
    parentLink_.link(parent);
  }
}

Context::~Context() {
  // Watchers outliving their context must not touch it any more.
  while (watchers_ != nullptr) {
    remove(*watchers_);
  }
}

Context::Cause Context::cause() const {
  if (ended_ != Cause::kNone) {
    return ended_;
  }
  if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
    return Cause::kDeadlineExceeded;
  }
  return Cause::kNone;
}

Error Context::err() const {
  switch (cause()) {
    case Cause::kCanceled:
      return ErrCanceled();
    case Cause::kDeadlineExceeded:
      return ErrDeadlineExceeded();
    case Cause::kNone:
      break;
  }
  return {};
}

void Context::cancel() {
  end(cause() == Cause::kDeadlineExceeded ? Cause::kDeadlineExceeded : Cause::kCanceled);
}

void Context::end(Cause cause) {
  if (ended_ != Cause::kNone) {
    return;
  }
  ended_ = cause;
  expiry_.cancel();
  parentLink_.detach();
  // Each watcher is removed before it is told, so it may end or destroy anything it likes.
  while (watchers_ != nullptr) {
    Watcher& watcher = *watchers_;
    remove(watcher);
    watcher.contextDone();
  }
}

void Context::add(Watcher& watcher) {
  watcher.context_ = this;
  watcher.prev_ = nullptr;
  watcher.next_ = watchers_;
  if (watchers_ != nullptr) {
    watchers_->prev_ = &watcher;
  }
  watchers_ = &watcher;
  // The wheel is only involved once somebody waits on the deadline.
  if (ended_ == Cause::kNone && !expiry_.scheduled() && deadline_ != Clock::time_point::max()) {
    wheel_.schedule(expiry_, deadline_);
  }
}

void Context::remove(Watcher& watcher) {
  if (watcher.prev_ != nullptr) {
    watcher.prev_->next_ = watcher.next_;
  } else {
    watchers_ = watcher.next_;
  }
  if (watcher.next_ != nullptr) {
    watcher.next_->prev_ = watcher.prev_;
  }
  watcher.prev_ = watcher.next_ = nullptr;
  watcher.context_ = nullptr;
}

void Context::Watcher::attach(Context& context) {
  detach();
  context.add(*this);
  if (context.ended_ != Cause::kNone) {
    // Already over: report at the next tick, once the caller has started its wait.
    context.wheel_.schedule(context.expiry_, Clock::now());
  }
}

void Context::Watcher::detach() {
  if (context_ != nullptr) {
    context_->remove(*this);
  }
}

void Context::Expiry::expire() {
  if (context_.ended_ == Cause::kNone) {
    context_.end(Cause::kDeadlineExceeded);
    return;
  }
  // Ended before anyone watched: tell the late watchers now.
  while (context_.watchers_ != nullptr) {
    Watcher& watcher = *context_.watchers_;
    context_.remove(watcher);
    watcher.contextDone();
  }
}

void Context::ParentLink::contextDone() {
  child_.end(child_.cause() == Cause::kDeadlineExceeded ? Cause::kDeadlineExceeded
                                                        : Cause::kCanceled);
}

}  // namespace qora
