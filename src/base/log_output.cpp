#include "base/log_output.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/log.hpp"

namespace qora::log {

std::string withCount(std::string_view line, std::string_view key, std::uint64_t count) {
  std::string out(line.substr(0, line.size() - 2));  // without "}\n"
  out.append(",\"").append(key).append("\":").append(std::to_string(count)).append("}\n");
  return out;
}

Output::Output(int fd, Formatter formatter, Limits limits) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->formatter = std::move(formatter);
  state_->limits = limits;
  writer_ = std::thread([state = state_] { writerLoop(state); });
}

Output::~Output() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_one();
  state_->drained.wait_for(lock, std::chrono::seconds(1),
                           [this] { return state_->queue.empty() && !state_->writing; });
  lock.unlock();
  // Done, or stuck in a write to a reader that stopped: the thread keeps its share of the
  // state either way.
  writer_.detach();
}

void Output::emit(std::string_view key, std::string_view line) {
  std::unique_lock lock(state_->mutex);
  std::string toWrite;
  if (leftOutAsRepeat(*state_, key, line, toWrite)) {
    return;
  }
  deliver(*state_, std::move(toWrite), lock);
}

void Output::enqueue(std::string_view line) {
  const std::lock_guard lock(state_->mutex);
  State& state = *state_;
  if (state.sink) {
    state.sink(line);
    return;
  }
  if (state.queuedBytes + line.size() > state.limits.queuedBytes) {
    ++state.dropped;
    ++state.droppedUnreported;
    return;
  }
  state.queuedBytes += line.size();
  // Appended to the last entry, which is written just before it anyway: one allocation for
  // many records.
  if (state.queue.empty()) {
    state.queue.emplace_back(line);
    state.wake.notify_one();  // the writer may be in its long wait: from now on it waits less
  } else {
    state.queue.back().append(line);
  }
  if (state.queuedBytes >= state.limits.queuedBatchBytes && !state.urgent) {
    state.urgent = true;
    state.wake.notify_one();
  }
}

void Output::setSink(Sink sink) {
  const std::lock_guard lock(state_->mutex);
  state_->sink = std::move(sink);
  state_->repeats.clear();
}

std::uint64_t Output::dropped() const {
  const std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

bool Output::leftOutAsRepeat(State& state, std::string_view key, std::string_view line,
                             std::string& toWrite) {
  const Clock::time_point now = Clock::now();
  auto found = state.repeats.find(std::string(key));
  if (found != state.repeats.end() && now - found->second.written < state.limits.repeatInterval) {
    ++found->second.leftOut;
    return true;
  }
  if (found == state.repeats.end()) {
    if (state.repeats.size() >= state.limits.trackedKeys) {
      // Forget the records that have nothing left to tell.
      std::erase_if(state.repeats, [](const auto& entry) { return entry.second.leftOut == 0; });
    }
    found = state.repeats.emplace(std::string(key), Repeat{}).first;
  }
  Repeat& repeat = found->second;
  toWrite = repeat.leftOut > 0 ? withCount(line, "suppressed", repeat.leftOut) : std::string(line);
  repeat.written = now;
  repeat.leftOut = 0;
  repeat.line.assign(line);
  return false;
}

void Output::deliver(State& state, std::string line, std::unique_lock<std::mutex>& /*held*/) {
  if (state.sink) {
    state.sink(line);
    return;
  }
  // Straight out while nothing waits before it and the descriptor takes a whole line now (a
  // pipe that polls writable has room for PIPE_BUF bytes).
  if (!state.writing && state.queue.empty() && line.size() <= PIPE_BUF) {
    pollfd ready{state.fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) {
      ssize_t written = -1;
      do {
        written = ::write(state.fd, line.data(), line.size());
      } while (written < 0 && errno == EINTR);
      if (written == static_cast<ssize_t>(line.size())) {
        return;
      }
      if (written > 0) {
        line.erase(0, static_cast<std::size_t>(written));
      } else if (errno != EAGAIN) {
        return;  // nowhere left to report it
      }
    }
  }
  if (state.queuedBytes + line.size() > state.limits.queuedBytes) {
    ++state.dropped;
    ++state.droppedUnreported;
    return;
  }
  state.queuedBytes += line.size();
  state.queue.push_back(std::move(line));
  state.urgent = true;
  state.wake.notify_one();
}

void Output::flushRepeats(State& state, Clock::time_point now) {
  for (auto& [key, repeat] : state.repeats) {
    if (repeat.leftOut > 0 && now - repeat.written >= state.limits.repeatInterval) {
      std::string line = withCount(repeat.line, "suppressed", repeat.leftOut);
      repeat.leftOut = 0;
      repeat.written = now;
      if (state.sink) {
        state.sink(line);
      } else if (state.queuedBytes + line.size() <= state.limits.queuedBytes) {
        state.queuedBytes += line.size();
        state.queue.push_back(std::move(line));
      }
    }
  }
}

void Output::writerLoop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    // Queued records wait a little for company; others go at once.
    const bool idle = state->queue.empty();
    const auto delay = idle ? state->limits.repeatInterval : state->limits.queuedDelay;
    state->wake.wait_for(lock, delay, [&] {
      return state->stopping || state->urgent || state->droppedUnreported > 0 ||
             (idle && !state->queue.empty());
    });
    if (idle && !state->queue.empty() && !state->stopping && !state->urgent &&
        state->droppedUnreported == 0) {
      continue;  // the first record came: give it its short wait for company
    }
    state->urgent = false;
    flushRepeats(*state, Clock::now());
    if (state->queue.empty()) {
      if (state->droppedUnreported > 0 && !state->sink) {
        state->queue.push_back(state->formatter("log records dropped", state->droppedUnreported));
        state->droppedUnreported = 0;
        continue;
      }
      state->drained.notify_all();
      if (state->stopping) {
        return;
      }
      continue;
    }
    std::deque<std::string> batch;
    batch.swap(state->queue);
    state->queuedBytes = 0;
    state->writing = true;
    lock.unlock();
    // One write for the batch: whole lines, in order, from the only writer while it writes.
    if (batch.size() == 1) {
      writeAll(state->fd, batch.front());
    } else {
      std::string joined;
      for (const std::string& line : batch) {
        joined.append(line);
      }
      writeAll(state->fd, joined);
    }
    lock.lock();
    state->writing = false;
  }
}

}  // namespace qora::log
