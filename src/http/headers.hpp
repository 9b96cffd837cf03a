#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qora::http {

// Header fields in arrival order, names matched without regard to ASCII letter case. Names and
// values live in one arena so a reused instance allocates nothing in steady state. Views
// returned by lookups stay valid until the next change.
class Headers {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool contains(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Calls f(value) for each value of `name`, in order.
  template <class F>
  void forEach(std::string_view name, F&& f) const {
    for (const Entry& entry : entries_) {
      if (entry.live && equalsIgnoringCase(text(entry.name), name)) {
        f(text(entry.value));
      }
    }
  }
  // Calls f(Field) for every field, in order.
  template <class F>
  void forEachField(F&& f) const {
    for (const Entry& entry : entries_) {
      if (entry.live) {
        f(Field{text(entry.name), text(entry.value)});
      }
    }
  }

  // Replaces every value of `name` with this one.
  void set(std::string_view name, std::string_view value);
  // Adds a value after any existing ones.
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear();
  bool empty() const;

  static bool equalsIgnoringCase(std::string_view a, std::string_view b);

 private:
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  struct Entry {
    Span name;
    Span value;
    bool live = true;
  };

  std::string_view text(Span span) const { return {arena_.data() + span.offset, span.size}; }
  Span store(std::string_view value);

  std::string arena_;
  std::vector<Entry> entries_;
};

}  // namespace qora::http
