/*
 * Forwards the client's calls to its Pool, and wraps the callback form of start() as an awaitable,
 * so both forms take the same path and complete once.
 */
#include "lib/http/http.hpp"

#include "lib/http/pool.hpp"

#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace quorvel::http {

Client::Client(asio::any_io_executor ex, Settings settings)
    : pool_(std::make_unique<Pool>(std::move(ex), std::move(settings))) {}

// Defined here, where pool.hpp makes Pool complete: the unique_ptr must delete it, and the header
// only declares it.
Client::~Client() = default;

void Client::start(Request request, std::function<void(Response)> done) {
    pool_->start(std::move(request), std::move(done));
}

rt::Task<Response> Client::perform(Request request) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        [this](auto handler, Request r) {
            // std::function wants a copyable target; the handler is move-only.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            start(std::move(r), [h](Response resp) {
                // The callback runs on the pool's executor, but the awaiting coroutine may belong
                // to another; dispatch resumes it there, inline when already on it.
                auto hex = asio::get_associated_executor(*h);
                asio::dispatch(hex, [h, resp = std::move(resp)]() mutable { std::move (*h)(std::move(resp)); });
            });
        },
        asio::use_awaitable, std::move(request));
}

std::size_t Client::in_flight() const { return pool_->in_flight(); }

}  // namespace quorvel::http
