#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace vestral {

// g++ 12 mishandles temporaries that live inside a co_await expression: a
// braced initialiser, a lambda with captures or another temporary with a
// destructor made there may be destroyed twice or read after its end, and the
// coroutine frame then corrupts (seen as double frees and garbled requests).
// So every awaited task, and every value passed to it, is built as a named
// variable before the co_await, and the named task is awaited through
// `named_task`, which takes only an lvalue:
//
//     auto publish = publish_to_platform(channel, post);
//     const PublishOutcome outcome = co_await named_task(publish);
//
// A plain asynchronous operation with no such argument (a timer wait, a
// socket read) may be awaited directly.
template <class T, class Executor>
boost::asio::awaitable<T, Executor> named_task(boost::asio::awaitable<T, Executor>& task)
{
    return std::move(task);
}

template <class T, class Executor>
void named_task(boost::asio::awaitable<T, Executor>&& task) = delete;

}  // namespace vestral
