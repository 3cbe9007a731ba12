// Runs blocking work on the blocking pool and hands its result back to the awaiting task.
//
// The work function returns a Result<T> (or Status). A work function that throws ends
// without a result; the awaiting task then gets the error "Blocking task failed: <what>"
// instead, so a failed task can be answered like any refusal.
//
// Thread safety: the work runs on a thread of the pool; the result is handed back on the
// awaiting task's executor. Errors: only the work's own, or the text above.
//
// Pass the work as a named local that is moved in, never as a lambda written inside the
// co_await expression: g++ 12 destroys such a temporary twice (its captures are released
// one time too many).
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quenvor/error.h"

namespace quenvor {

namespace detail {

template <class R, class F>
R invoke_catching(F& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return R(std::unexpected(Error(std::string("Blocking task failed: ") + e.what())));
  } catch (...) {
    return R(std::unexpected(Error("Blocking task failed: unknown exception")));
  }
}

}  // namespace detail

// Posts `work` to `pool` and completes with its result on the caller's associated executor.
// The work runs to its end even if the awaiting task is abandoned.
template <class F, class Token>
auto async_run_blocking(boost::asio::any_io_executor pool, F work, Token&& token) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<Token, void(R)>(
      [pool](auto handler, F work) {
        auto home = boost::asio::get_associated_executor(handler);
        auto guard = boost::asio::make_work_guard(home);
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work),
                                 guard = std::move(guard)]() mutable {
          R result = detail::invoke_catching<R>(work);
          auto home = guard.get_executor();
          boost::asio::post(home,
                            [handler = std::move(handler), result = std::move(result)]() mutable {
                              std::move(handler)(std::move(result));
                            });
          guard.reset();
        });
      },
      token, std::move(work));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool,
                                                              F work) {
  co_return co_await async_run_blocking(std::move(pool), std::move(work),
                                        boost::asio::use_awaitable);
}

}  // namespace quenvor
