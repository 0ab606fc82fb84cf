// post: a wait that lets whatever is queued on an executor run first, or moves the coroutine to
// another executor, and that an abort ends.
//
// asio's own post and dispatch are not waits a task's abort can end: a co_await asio::post(...)
// begun before the abort's cancellation reached the task's strand completes, and the task runs on
// to its next wait. This one is a wait of the substrate:
//   - begun after abort() returned, it throws operation_aborted at once, without yielding;
//   - when the task is aborted while it waits (before it started or while it ran), it throws
//     operation_aborted where it resumes, and the work after it does not run.
// Outside a task it is a plain post.
//
//   co_await vantrel_runtime::post();                 // let what is queued here run first
//   co_await vantrel_runtime::post(blocking_pool);    // continue on another executor
//
// Call it qualified: asio::post is found by argument-dependent lookup for asio's executors.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "shared/runtime/detail/task_executor.h"

namespace vantrel_runtime {

// Resumes on `executor` after what is queued there. Throws operation_aborted when the task that
// awaits it is aborted before it resumes.
inline asio::awaitable<void> post(asio::any_io_executor executor) {
  const detail::TaskControl* task = detail::current_task_control;
  detail::throw_if_task_aborted();
  co_await asio::post(std::move(executor), asio::use_awaitable);
  if (detail::is_aborted(task)) throw std::system_error(asio::error::operation_aborted);
}

// Resumes on the awaiting coroutine's own executor after what is queued there.
inline asio::awaitable<void> post() {
  const detail::TaskControl* task = detail::current_task_control;
  detail::throw_if_task_aborted();
  co_await asio::post(asio::use_awaitable);
  if (detail::is_aborted(task)) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace vantrel_runtime
