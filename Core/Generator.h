#pragma once
// Lazy single-pass coroutine generator of mesh indices, and ToVector to drain any range into a vector.

#include <coroutine>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace OB {

template <typename T>
class Generator {
public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct promise_type {
    std::optional<T> current_value;

    Generator get_return_object() { return Generator{Handle::from_promise(*this)}; }
    // Lazy start: nothing of the body runs until the first element is asked for.
    std::suspend_always initial_suspend() noexcept { return {}; }
    // Keep the frame alive after the body ends; the Generator destroys it.
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(T value) {
      current_value = std::move(value);
      return {};
    }
    void return_void() noexcept {}
    template <typename U>
    std::suspend_never await_transform(U&&) = delete;
    // Let the exception leave through begin() or operator++; the coroutine is then finished.
    void unhandled_exception() { throw; }
  };

  struct Iter {
    Handle m_coroutine;

    explicit Iter(Handle coroutine) : m_coroutine(coroutine) {}
    void operator++() { m_coroutine.resume(); }
    const T& operator*() const { return *m_coroutine.promise().current_value; }
    bool operator==(std::default_sentinel_t) const { return !m_coroutine || m_coroutine.done(); }
  };

  Generator() = default;
  explicit Generator(Handle coroutine) : m_coroutine(coroutine) {}
  ~Generator() {
    if (m_coroutine) m_coroutine.destroy();
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  Generator(Generator&& other) noexcept : m_coroutine(std::exchange(other.m_coroutine, {})) {}
  Generator& operator=(Generator&& other) noexcept {
    if (this != &other) {
      if (m_coroutine) m_coroutine.destroy();
      m_coroutine = std::exchange(other.m_coroutine, {});
    }
    return *this;
  }

  Iter begin() {
    if (m_coroutine) m_coroutine.resume();
    return Iter{m_coroutine};
  }
  std::default_sentinel_t end() { return std::default_sentinel; }

private:
  Handle m_coroutine;
};

// Drains a range or generator into a vector, converting each element to T.
template <typename T, typename View>
std::vector<T> ToVector(View view) {
  std::vector<T> result;
  for (auto&& element : view) result.push_back(static_cast<T>(element));
  return result;
}

}  // namespace OB
