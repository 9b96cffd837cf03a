/*
 * Stores header fields as offsets into one shared string and finds them by a linear scan. Erasing
 * only marks entries dead, so arena and entry list keep growing until clear(), and lookups skip
 * the dead ones. set() is an erase followed by an add, so a replaced field moves to the end of the
 * order.
 */
#include "http/headers.hpp"

namespace qora::http {

namespace {
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool Headers::equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view Headers::get(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.live && equalsIgnoringCase(text(entry.name), name)) {
      return text(entry.value);
    }
  }
  // An absent name and a field with an empty value look the same here; contains() tells them
  // apart.
  return {};
}

bool Headers::contains(std::string_view name) const {
  return count(name) != 0;
}

std::size_t Headers::count(std::string_view name) const {
  std::size_t n = 0;
  forEach(name, [&n](std::string_view) { ++n; });
  return n;
}

Headers::Span Headers::store(std::string_view value) {
  // Offsets stay valid when the arena reallocates, as pointers would not. A value of 4 bytes
  // stored after 10 others becomes {10, 4}.
  const Span span{static_cast<std::uint32_t>(arena_.size()),
                  static_cast<std::uint32_t>(value.size())};
  arena_.append(value);
  return span;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Erasing leaves the arena's bytes in place, so a `value` that views one of our own fields is
  // still readable when add() copies it.
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  const auto inArena = [this](std::string_view s) {
    return !s.empty() && s.data() >= arena_.data() && s.data() < arena_.data() + arena_.size();
  };
  if (inArena(name) || inArena(value)) {
    // The arena may move while growing: copy views of our own fields first.
    const std::string ownName(name);
    const std::string ownValue(value);
    add(ownName, ownValue);
    return;
  }
  const Span storedName = store(name);
  const Span storedValue = store(value);
  entries_.push_back(Entry{storedName, storedValue, true});
}

void Headers::erase(std::string_view name) {
  for (Entry& entry : entries_) {
    if (entry.live && equalsIgnoringCase(text(entry.name), name)) {
      entry.live = false;
    }
  }
}

void Headers::clear() {
  arena_.clear();
  entries_.clear();
}

bool Headers::empty() const {
  for (const Entry& entry : entries_) {
    if (entry.live) {
      return false;
    }
  }
  return true;
}

}  // namespace qora::http
