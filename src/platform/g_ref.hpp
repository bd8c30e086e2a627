#pragma once
// Owns one reference of a GObject (or of any GLib type with an unref
// function), so no GLib object in the platform layer is freed by hand.
#include <utility>

#include <glib-object.h>

namespace quibbet::platform {

template <typename T, void (*Unref)(gpointer) = g_object_unref>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller owns (a "transfer full" answer).
    explicit GRef(T* owned) : ptr_(owned) {}
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    GRef(GRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept {
        if (this != &other) reset(std::exchange(other.ptr_, nullptr));
        return *this;
    }
    ~GRef() { reset(); }

    // Adds a reference to an object the caller only borrows.
    static GRef ref(T* borrowed) {
        if (borrowed) g_object_ref(borrowed);
        return GRef(borrowed);
    }

    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    T* release() { return std::exchange(ptr_, nullptr); }
    void reset(T* owned = nullptr) {
        if (ptr_) Unref(ptr_);
        ptr_ = owned;
    }

private:
    T* ptr_ = nullptr;
};

}  // namespace quibbet::platform
