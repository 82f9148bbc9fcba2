#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace vestral {

// g++ 12 destroys two kinds of temporary twice when they are made inside the
// full expression of a co_await: an aggregate built there (`Pair{a, b}`,
// `Pair{.a = a}`, `Pair(a, b)`, a bare `{a, b}` argument) and a lambda that
// captures by value (passed on, wrapped in a std::function or called there).
// A braced list for a container (`f({a, b})`) does not compile there at all.
// Such a value is built in a statement of its own, and so is the task that
// takes it, which is then awaited through `named_task` (it takes only an
// lvalue):
//
//     auto load = run_store([prepared] { return load_credentials(prepared); });
//     auto credentials = co_await named_task(load);
//
// Anything else may be awaited directly, the task's call included: temporaries
// of classes with constructors (std::string and its concatenations,
// std::optional, std::shared_ptr, std::pair, braced or not), an aggregate
// returned by a call, named values and moves of them, lambdas without
// captures or capturing by reference, and a structured binding of the result.
// A probe of each form under ASan and UBSan at -O0 and -O2 found double frees
// in the built aggregate and by-value lambda forms alone, and none once the
// value or the task was named first.
template <class T, class Executor>
boost::asio::awaitable<T, Executor> named_task(boost::asio::awaitable<T, Executor>& task)
{
    return std::move(task);
}

template <class T, class Executor>
void named_task(boost::asio::awaitable<T, Executor>&& task) = delete;

}  // namespace vestral
