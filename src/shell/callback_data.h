#pragma once
// The one owner of data handed to a GLib callback as its gpointer: made here and freed by the
// notify GLib calls when it drops the callback, or taken back by a callback that runs once.
// Internal to the shell (GLib types).
#include <glib-object.h>

#include <memory>
#include <utility>

namespace shell {

template <class T>
struct CallbackData {
  template <class... Args>
  static gpointer make(Args&&... args) {
    return std::make_unique<T>(std::forward<Args>(args)...).release();
  }
  static T& of(gpointer data) { return *static_cast<T*>(data); }
  // For a callback that runs once: the data ends with the returned pointer.
  static std::unique_ptr<T> take(gpointer data) { return std::unique_ptr<T>(static_cast<T*>(data)); }
  static void free(gpointer data) { take(data); }                   // a GDestroyNotify
  static void free_closure(gpointer data, GClosure*) { take(data); }  // a GClosureNotify
};

// Connects `callback` to `signal` of `instance`; `data` lives as long as the handler.
template <class T>
gulong connect_with(gpointer instance, const char* signal, GCallback callback, T data) {
  return g_signal_connect_data(instance, signal, callback, CallbackData<T>::make(std::move(data)),
                               CallbackData<T>::free_closure, GConnectFlags(0));
}

// Bytes that own `data` (a string or a byte vector), moved in without a copy.
template <class T>
GBytes* bytes_owning(T data) {
  auto* held = static_cast<T*>(CallbackData<T>::make(std::move(data)));
  return g_bytes_new_with_free_func(held->data(), held->size(), CallbackData<T>::free, held);
}

}  // namespace shell
