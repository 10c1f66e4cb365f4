#pragma once
// Warnings of a read: a file that was read, but not quite as it says (a polygon left as a fan). They
// go to the list a caller of ReadMeshFile passed for them, in the thread that runs the read; without
// such a list they are dropped.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OB {

namespace detail::io {

inline std::vector<std::string>*& WarningSink() {
  thread_local std::vector<std::string>* sink = nullptr;
  return sink;
}

inline void Warn(std::string message) {
  if (std::vector<std::string>* sink = WarningSink()) sink->push_back(std::move(message));
}

// Sends a read's warnings to a list for as long as it lives.
class WarningScope {
public:
  explicit WarningScope(std::vector<std::string>& warnings) : previous_(std::exchange(WarningSink(), &warnings)) {}
  WarningScope(const WarningScope&) = delete;
  WarningScope& operator=(const WarningScope&) = delete;
  ~WarningScope() { WarningSink() = previous_; }

private:
  std::vector<std::string>* previous_;
};

// The polygons of one read that could not be split in their plane and were left as fans.
struct FanFallbacks {
  std::size_t count = 0;
  std::string first;  // where the first one is, as "line 7" or "face 3"

  // where() tells the place; it is asked for the first one only.
  template <class Where>
  void Note(Where&& where) {
    if (count++ == 0) first = where();
  }
  // Folds in the fallbacks of a later part of the same file.
  void Join(const FanFallbacks& later) {
    if (count == 0) first = later.first;
    count += later.count;
  }
  void Report(std::string_view format, const std::string& path) const {
    if (count == 0) return;
    Warn(std::string(format) + " file " + path + ": " + std::to_string(count) +
         (count == 1 ? " polygon is" : " polygons are") +
         " not convex and could not be split into triangles in its plane (it crosses itself, or is too large); "
         "split as a fan from its first corner instead (the first at " +
         first + ")");
  }
};

}  // namespace detail::io

}  // namespace OB
