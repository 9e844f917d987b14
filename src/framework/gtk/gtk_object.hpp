#pragma once
// Owners for GLib values in the backend: a move-only owner with its release
// function, a GObject owner that copies by taking a reference, and a signal
// connection that disconnects itself.

#include <glib-object.h>

#include <utility>

namespace fw::gtk {

// Owns a pointer released by `Release` (g_free, g_error_free, ...).
template <class T, auto Release>
class owned {
 public:
  owned() = default;
  explicit owned(T* p) : m_p(p) {}
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  owned(owned&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  owned& operator=(owned&& o) noexcept {
    if (this != &o) reset(std::exchange(o.m_p, nullptr));
    return *this;
  }
  ~owned() { reset(); }
  T* get() const { return m_p; }
  T** out() {
    reset();
    return &m_p;
  }
  T* release() { return std::exchange(m_p, nullptr); }
  void reset(T* p = nullptr) {
    if (m_p) Release(m_p);
    m_p = p;
  }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

using gchar_ptr = owned<gchar, g_free>;
using gerror_ptr = owned<GError, g_error_free>;
using bytes_ptr = owned<GBytes, g_bytes_unref>;
using list_ptr = owned<GList, g_list_free>;  // the list only, not its elements
using main_loop_ptr = owned<GMainLoop, g_main_loop_unref>;
using main_context_ptr = owned<GMainContext, g_main_context_unref>;

// Holds one reference to a GObject. Enter with adopt() for a full reference
// the call handed over, or ref() for a borrowed one.
template <class T>
class object {
 public:
  object() = default;
  static object adopt(T* p) { return object(p); }
  static object ref(T* p) {
    if (p) g_object_ref(p);
    return object(p);
  }
  // Takes a floating reference as our own (widgets kept beyond their parent).
  static object ref_sink(T* p) {
    if (p) g_object_ref_sink(p);
    return object(p);
  }
  object(const object& o) : m_p(o.m_p) {
    if (m_p) g_object_ref(m_p);
  }
  object& operator=(const object& o) {
    if (this != &o) *this = object::ref(o.m_p);
    return *this;
  }
  object(object&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  object& operator=(object&& o) noexcept {
    if (this != &o) {
      reset();
      m_p = std::exchange(o.m_p, nullptr);
    }
    return *this;
  }
  ~object() { reset(); }
  void reset() {
    if (m_p) g_object_unref(std::exchange(m_p, nullptr));
  }
  T* get() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  explicit object(T* p) : m_p(p) {}
  T* m_p = nullptr;
};

// A signal handler id that is disconnected when the owner goes.
class connection {
 public:
  connection() = default;
  connection(gpointer instance, gulong id) : m_instance(instance), m_id(id) {
    g_object_weak_ref(G_OBJECT(m_instance), on_gone, this);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  connection(connection&&) = delete;
  connection& operator=(connection&&) = delete;
  ~connection() { disconnect(); }
  void disconnect() {
    if (!m_instance) return;
    g_object_weak_unref(G_OBJECT(m_instance), on_gone, this);
    if (m_id) g_signal_handler_disconnect(m_instance, m_id);
    m_instance = nullptr;
    m_id = 0;
  }

 private:
  static void on_gone(gpointer self, GObject*) noexcept {
    auto* c = static_cast<connection*>(self);
    c->m_instance = nullptr;
    c->m_id = 0;
  }
  gpointer m_instance = nullptr;
  gulong m_id = 0;
};

}  // namespace fw::gtk
