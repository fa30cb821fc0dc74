#pragma once

// Owners for the GLib and GObject handles of the window backend.

#include <glib-object.h>
#include <memory>

namespace launcher::ui {

template <class T> struct GObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
    void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Hands a shared object to a C callback as its user data; the callback or the destroy notification
// takes it back with ReclaimUserData.
template <class T> gpointer ShareAsUserData(std::shared_ptr<T> shared) {
    return std::make_unique<std::shared_ptr<T>>(std::move(shared)).release();
}
template <class T> std::unique_ptr<std::shared_ptr<T>> ReclaimUserData(gpointer data) {
    return std::unique_ptr<std::shared_ptr<T>>(static_cast<std::shared_ptr<T>*>(data));
}

} // namespace launcher::ui
