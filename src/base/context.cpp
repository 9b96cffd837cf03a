#include "base/context.hpp"

#include <algorithm>

#include "base/assert.hpp"

namespace qora {

const Error& ErrCanceled() {
  static const Error error = Error::New("context canceled");
  return error;
}

const Error& ErrDeadlineExceeded() {
  static const Error error = Error::New("context deadline exceeded");
  return error;
}

Context::Context(TimerWheel& wheel, Activation* activation)
    : wheel_(wheel), activation_(activation) {}

// A child asking for 9 s under a parent that ends at 5 s gets 5 s; end() relies on this cap.
Context::Context(Context& parent, Clock::time_point deadline)
    : wheel_(parent.wheel_), parent_(&parent), deadline_(std::min(deadline, parent.deadline_)) {}

Context::~Context() {
  // Watchers outliving their context must not touch it any more.
  while (!watchers_.empty()) {
    remove(watchers_.front());
  }
}

Context::End Context::end() const {
  if (ended_.cause != Cause::kNone) {
    return ended_;
  }
  End result;
  if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
    result = End{Cause::kDeadlineExceeded, deadline_};
  }
  if (parent_ != nullptr) {
    // The parent's deadline is never earlier than ours, so only its cancellation can come first.
    const End inherited = parent_->end();
    // The earlier end wins: with a deadline at 5 s and a parent canceled at 3 s, a call at 6 s
    // reports the cancellation at 3 s.
    if (inherited.cause != Cause::kNone &&
        (result.cause == Cause::kNone || inherited.at < result.at)) {
      result = inherited;
    }
  }
  return result;
}

Context::Cause Context::cause() const {
  return end().cause;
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
  // A deadline that has passed unnoticed is recorded as such, with its own time, rather than as a
  // cancellation.
  const End current = end();
  if (current.cause != Cause::kNone) {
    finish(current.cause, current.at);
    return;
  }
  finish(Cause::kCanceled, Clock::now());
}

void Context::finish(Cause cause, Clock::time_point at) {
  if (ended_.cause != Cause::kNone) {
    return;
  }
  // Recorded before anyone is told, so a watcher asking for the cause gets the final answer, and a
  // nested finish() returns at once.
  ended_ = End{cause, at};
  expiry_.cancel();
  parentLink_.detach();
  notifyAll();
}

void Context::notifyAll() {
  // Each watcher is removed before it is told, so it may end or destroy anything it likes.
  while (!watchers_.empty()) {
    Watcher& watcher = watchers_.front();
    remove(watcher);
    watcher.contextDone();
  }
}

void Context::add(Watcher& watcher) {
  watcher.context_ = this;
  watchers_.push_front(watcher);
  if (ended_.cause != Cause::kNone) {
    return;
  }
  if (!expiry_.scheduled() && deadline_ != Clock::time_point::max()) {
    wheel_.schedule(expiry_, deadline_);
  }
  if (parent_ != nullptr && !parentLink_.linked()) {
    parentLink_.link(*parent_);
  }
  if (!watched_) {
    watched_ = true;
    if (activation_ != nullptr) {
      activation_->contextWatched();
    }
  }
}

void Context::remove(Watcher& watcher) {
  QORA_ASSERT(watcher.context_ == this && watcher.hook_.is_linked());
  watchers_.erase(Watchers::s_iterator_to(watcher));
  watcher.context_ = nullptr;
}

void Context::Watcher::attach(Context& context) {
  detach();
  context.add(*this);
  const End current = context.end();
  if (current.cause != Cause::kNone) {
    // Already over (perhaps only by the clock or through an ancestor): tell at the next tick.
    context.wheel_.schedule(context.expiry_, Clock::now());
  }
}

void Context::Watcher::detach() {
  if (context_ != nullptr) {
    context_->remove(*this);
  }
}

bool Context::ParentLink::linked() const {
  return context_ != nullptr;
}

void Context::Expiry::expire() {
  const End current = context_.end();
  if (current.cause != Cause::kNone) {
    context_.finish(current.cause, current.at);
  }
  // Ended before these watchers came: tell them now.
  context_.notifyAll();
}

void Context::ParentLink::contextDone() {
  // Asks the child instead of copying the parent's cause, since the child's own deadline may have
  // passed before the parent was canceled.
  const End current = child_.end();
  child_.finish(current.cause, current.at);
}

}  // namespace qora
