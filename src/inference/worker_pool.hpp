#pragma once
// A few long-lived threads that share one job's independent pieces of work
// with the thread that asks (the rows of a large beam-search step). Starting
// threads for each step would cost more than the step itself, so they start
// once, sleep on a condition variable between jobs and are joined when the
// process ends.
#include <cstddef>

namespace quibbet::inference {

// Runs piece(work, i) for every i below `count` and returns when every call
// has returned. The calling thread takes pieces too, in turn with up to
// count - 1 workers, so the pieces must be independent of one another and
// must not throw. When another thread is running a job already, or no worker
// thread could be started, the caller runs every piece itself, in order.
void run_pieces(std::size_t count, void (*piece)(void* work, std::size_t i), void* work);

// The same for a callable taking the piece's number.
template <class Piece>
void run_pieces(std::size_t count, Piece& piece) {
    run_pieces(count, [](void* work, std::size_t i) { (*static_cast<Piece*>(work))(i); }, &piece);
}

}  // namespace quibbet::inference
