// ThreadSanitizer builds only. GLib hands a queued callback and its data to the thread that runs
// the main context under its own locks, which TSan cannot see (futexes and atomics in an
// uninstrumented library), so TSan would take a callback that reads what the queueing thread
// wrote for a race. These wrappers of the queueing functions, found before GLib's own by the
// dynamic linker, tell TSan about that hand-over and nothing more: what the queueing thread did
// before queueing happens before the callback and before the data's destroy notify.

#include <dlfcn.h>
#include <glib.h>
#include <sanitizer/tsan_interface.h>

#include <memory>

namespace {

struct Handoff {
  GSourceFunc function;
  gpointer data;
  GDestroyNotify notify;
};

gboolean runHandedOver(gpointer handoff) {
  auto* queued = static_cast<Handoff*>(handoff);
  __tsan_acquire(queued);
  return queued->function(queued->data);
}

void destroyHandedOver(gpointer handoff) {
  const std::unique_ptr<Handoff> queued(static_cast<Handoff*>(handoff));
  __tsan_acquire(queued.get());
  if (queued->notify) queued->notify(queued->data);
}

// The hand-over record, released to TSan at the moment of queueing.
Handoff* handOver(GSourceFunc function, gpointer data, GDestroyNotify notify) {
  auto queued = std::make_unique<Handoff>(Handoff{function, data, notify});
  __tsan_release(queued.get());
  return queued.release();
}

template <typename Function>
Function* glibOwn(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void g_main_context_invoke_full(GMainContext* context, gint priority, GSourceFunc function, gpointer data,
                                GDestroyNotify notify) {
  static auto* const own = glibOwn<decltype(g_main_context_invoke_full)>("g_main_context_invoke_full");
  own(context, priority, runHandedOver, handOver(function, data, notify), destroyHandedOver);
}

void g_main_context_invoke(GMainContext* context, GSourceFunc function, gpointer data) {
  g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, function, data, nullptr);
}

guint g_idle_add_full(gint priority, GSourceFunc function, gpointer data, GDestroyNotify notify) {
  static auto* const own = glibOwn<decltype(g_idle_add_full)>("g_idle_add_full");
  return own(priority, runHandedOver, handOver(function, data, notify), destroyHandedOver);
}

guint g_idle_add(GSourceFunc function, gpointer data) {
  return g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, function, data, nullptr);
}

guint g_timeout_add_full(gint priority, guint interval, GSourceFunc function, gpointer data, GDestroyNotify notify) {
  static auto* const own = glibOwn<decltype(g_timeout_add_full)>("g_timeout_add_full");
  return own(priority, interval, runHandedOver, handOver(function, data, notify), destroyHandedOver);
}

guint g_timeout_add(guint interval, GSourceFunc function, gpointer data) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, interval, function, data, nullptr);
}

}  // extern "C"
