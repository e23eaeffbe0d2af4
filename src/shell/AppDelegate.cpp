#include "shell/AppDelegate.hpp"

namespace lumvex {

AppDelegate::AppDelegate(Config config) : config_(std::move(config)), port_(config_.basePort) {}

AppDelegate::~AppDelegate() = default;

int AppDelegate::run() {
  app_ = adoptGObject(gtk_application_new("org.lumvex.Lumvex", G_APPLICATION_DEFAULT_FLAGS));
  return g_application_run(G_APPLICATION(app_.get()), 0, nullptr);
}

}  // namespace lumvex
