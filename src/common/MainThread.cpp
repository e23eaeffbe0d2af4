#include "common/MainThread.hpp"

#include <glib.h>

#include <memory>

namespace lumvex {
namespace {

using Task = std::function<void()>;

gboolean runTaskOnce(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) {
  std::unique_ptr<Task> owned(static_cast<Task*>(data));
}

}  // namespace

void runOnMain(std::function<void()> task) {
  auto owned = std::make_unique<Task>(std::move(task));
  g_idle_add_full(G_PRIORITY_DEFAULT, runTaskOnce, owned.release(), deleteTask);
}

void runOnMainAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  auto owned = std::make_unique<Task>(std::move(task));
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), runTaskOnce, owned.release(), deleteTask);
}

}  // namespace lumvex
