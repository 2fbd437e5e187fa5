// A move-only function wrapper, so that bridge builders may own move-only values such as PyRef.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tryx::python {

// Holds a callable on the heap behind a virtual call, so operator() reaches it through Base
// without knowing its type.
template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  // The callable is tested as an lvalue because the stored f is invoked in place, possibly many
  // times.
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  UniqueFunction(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  // Calling an empty wrapper dereferences a null impl_, so check operator bool first wherever
  // emptiness is possible.
  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    R call(Args... args) override { return f(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace tryx::python
