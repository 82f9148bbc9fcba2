// The forms that backend/runtime/named_task.h lets a co_await hold directly, and the
// named forms it asks for where a temporary would be destroyed twice. Built
// with AddressSanitizer and UBSan at -O0 and at -O2: a double free or a read
// after the end aborts the run, a wrong value fails it.
#include "backend/runtime/named_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using vestral::named_task;

// Every expected count below derives from this length: 100 for one copy, 101 with "y" appended,
// 200 for two copies.
const std::string k_long(100, 'x');  // past the small-string buffer

// An aggregate with no constructor; below it reaches a coroutine only through a named task.
struct Pair {
    std::string a;
    std::string b;
};

// Unlike Pair it has a constructor, and its braced temporary is awaited directly.
struct Owner {
    explicit Owner(std::string v) : s(std::move(v)) {}
    std::string s;
};

awaitable<std::size_t> by_value(std::string s) { co_return s.size(); }
awaitable<std::size_t> by_cref(const std::string& s) { co_return s.size(); }
awaitable<std::size_t> by_owner(Owner o) { co_return o.s.size(); }
awaitable<std::size_t> by_pair(Pair p) { co_return p.a.size() + p.b.size(); }
awaitable<std::size_t> by_std_pair(std::pair<std::string, std::string> p) { co_return p.first.size() + p.second.size(); }
awaitable<std::size_t> by_shared(std::shared_ptr<std::string> p) { co_return p->size(); }
// The 7 marks the empty case, so nullopt can be told apart from a length.
awaitable<std::size_t> by_optional(std::optional<std::string> o) { co_return o ? o->size() : 7; }
awaitable<std::size_t> by_function(std::function<std::size_t()> f) { co_return f(); }
template <class F>
awaitable<std::size_t> by_lambda(F f)
{
    co_return f();
}
awaitable<std::tuple<std::string, std::size_t>> make_tuple_task() { co_return std::tuple{k_long, std::size_t{3}}; }
Pair make_pair_value() { return Pair{k_long, k_long}; }
awaitable<std::size_t> nested(std::string s) { co_return co_await by_value(std::move(s)); }

int g_failures = 0;

// Records a mismatch instead of stopping, so every form is checked and reported in one run.
void check(const char* form, std::size_t got, std::size_t expected)
{
    if (got != expected) {
        std::fprintf(stderr, "%s: %zu, expected %zu\n", form, got, expected);
        ++g_failures;
    }
}

awaitable<void> run()
{
    std::string owned = k_long;
    std::string spare = k_long;
    auto shared = std::make_shared<std::string>(k_long);

    // Awaited directly.
    check("string temporary", co_await by_value(std::string(k_long)), 100);
    check("concatenation by const reference", co_await by_cref(k_long + "y"), 101);
    check("class with a constructor, braced", co_await by_owner(Owner{k_long}), 100);
    check("std::pair, braced", co_await by_std_pair(std::pair<std::string, std::string>{k_long, k_long}), 200);
    check("shared_ptr temporary", co_await by_shared(std::make_shared<std::string>(k_long)), 100);
    // Moves the last reference in, so the string lives only as long as the coroutine's parameter.
    check("moved shared_ptr", co_await by_shared(std::move(shared)), 100);
    check("optional in place", co_await by_optional(std::optional<std::string>{k_long}), 100);
    check("nullopt", co_await by_optional(std::nullopt), 7);
    check("lambda without captures", co_await by_lambda([] { return k_long.size(); }), 100);
    // The reference is read here, before the next line moves the string out.
    check("lambda capturing by reference", co_await by_lambda([&owned] { return owned.size(); }), 100);
    check("moved string", co_await by_value(std::move(owned)), 100);
    check("nested, moved", co_await nested(std::move(spare)), 100);
    check("aggregate returned by a call", co_await by_pair(make_pair_value()), 200);
    const auto [text, count] = co_await make_tuple_task();
    // The task yields a copy of k_long and 3, so the sum is 100 + 3 = 103.
    check("structured binding", text.size() + count, 103);

    // The aggregate and the by-value lambda, each built before the co_await.
    auto pair_task = by_pair(Pair{k_long, k_long});
    check("named task, aggregate argument", co_await named_task(pair_task), 200);
    auto lambda_task = by_lambda([copy = k_long] { return copy.size(); });
    check("named task, by-value lambda", co_await named_task(lambda_task), 100);
    auto function_task = by_function([copy = k_long] { return copy.size(); });
    check("named task, std::function", co_await named_task(function_task), 100);
}

}  // namespace

int main()
{
    asio::io_context io;
    bool finished = false;
    // finished is set only when the coroutine ends without an exception. io.run returns once that
    // work is done, so the exit code is 0 only for a clean finish with no failed check.
    asio::co_spawn(io, run(), [&finished](std::exception_ptr error) { finished = !error; });
    io.run();
    return finished && g_failures == 0 ? 0 : 1;
}
