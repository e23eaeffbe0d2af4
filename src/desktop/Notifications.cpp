#include "desktop/Notifications.hpp"

#include <libnotify/notify.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/GPtr.hpp"
#include "common/Identity.hpp"
#include "common/MainThread.hpp"
#include "desktop/NotificationForm.hpp"

namespace lumvex {
namespace {

constexpr const char* kAppName = "Lumvex";
constexpr const char* kSoundName = "message-new-instant";  // the desktop's default message sound
constexpr const char* kDefaultAction = "default";          // what clicking the notification invokes
constexpr const char* kDefaultActionLabel = "Zobraziť";
constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";
constexpr int kServiceQuestionTimeoutMs = 2000;

// What the service says about itself: its name (GetServerInformation) and its capabilities.
// Asked for each notification, since another service may have taken the name meanwhile. Both
// questions go out at once and share one short deadline: a service that never answers then costs
// only libnotify's wait for the notification itself before the page shows it. What is not
// answered in time stays empty.
struct ServiceDescription {
  std::string name;
  std::vector<std::string> capabilities;
};

// One question's reply, filled in on the context that was thread-default when it was asked.
struct PendingReply {
  GVariantPtr reply;
  bool done = false;

  static void finished(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    pending->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr));
    pending->done = true;
  }
};

ServiceDescription askService() {
  ServiceDescription description;
  const auto bus = adoptGObject(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return description;
  // A context of its own, so that waiting for the replies runs none of the notification
  // thread's other work.
  const GMainContextPtr context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  PendingReply information;
  PendingReply capabilities;
  g_dbus_connection_call(bus.get(), kServiceName, kServicePath, kServiceName, "GetServerInformation", nullptr,
                         G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, kServiceQuestionTimeoutMs, nullptr,
                         PendingReply::finished, &information);
  g_dbus_connection_call(bus.get(), kServiceName, kServicePath, kServiceName, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kServiceQuestionTimeoutMs, nullptr,
                         PendingReply::finished, &capabilities);
  // Each call ends by its own timeout at the latest.
  while (!information.done || !capabilities.done) g_main_context_iteration(context.get(), TRUE);
  g_main_context_pop_thread_default(context.get());

  if (information.reply) {
    const char* name = nullptr;
    g_variant_get(information.reply.get(), "(&s&s&s&s)", &name, nullptr, nullptr, nullptr);
    description.name = name;
  }
  if (capabilities.reply) {
    GVariantIter* names = nullptr;
    g_variant_get(capabilities.reply.get(), "(as)", &names);
    const GVariantIterPtr ownedNames(names);
    const char* capability = nullptr;
    while (g_variant_iter_loop(names, "&s", &capability)) description.capabilities.emplace_back(capability);
  }
  return description;
}

// The body as the service must receive it to show exactly `text`: escaped where the service
// reads markup, so that "Tom & Jerry" and "a<b" stay as they are and a page cannot slip in
// links or formatting.
std::string bodyFor(const std::string& text, const NotificationForm& form) {
  if (!form.escapeBody) return text;
  const GCharPtr escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return escaped.get();
}

// What queued main-thread work reaches. Owned by the notifier alone and destroyed with it, on
// the main thread; the notification thread and queued work hold it weakly.
struct Recipients {
  std::function<void(const std::string&)> showWindow;
  std::function<void(const std::string&, const std::string&)> fallback;
};

// Any thread: the page shows the notification itself, if the notifier is still there.
void fallBack(const std::weak_ptr<Recipients>& recipients, const std::string& title, const std::string& text,
              const char* reason) {
  // The reason only: the texts are the page's.
  g_debug("notification shown in the page instead: %s", reason);
  runOnMain([recipients, title, text] {
    if (const auto owner = recipients.lock(); owner && owner->fallback) owner->fallback(title, text);
  });
}

// libnotify keeps process-wide state without locks (its service proxy, a list of live
// notifications) and notify_notification_show waits for the service's reply, up to 25 s when
// the service never answers. So every libnotify call in the process is made on this one
// thread, never on the main thread. The thread runs its own main context, made thread-default
// before libnotify creates its proxy: the service's signals (a click, a close) are then
// dispatched here as well, and only the resulting work for the window is moved to the main
// thread. It lives as long as the process, idle between notifications.
class NotificationThread {
 public:
  NotificationThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {}

  static NotificationThread& instance() {
    // The thread holds its own reference: it may still be waiting for the service at exit,
    // after static destructors have run.
    static const std::shared_ptr<NotificationThread> thread = [] {
      auto created = std::make_shared<NotificationThread>();
      std::thread([created] { created->run(); }).detach();
      return created;
    }();
    return *thread;
  }

  // Any thread. Posts `job` unless Notifier::kMaxPending jobs are queued or running already;
  // jobs run one at a time, in the order posted.
  bool tryPost(std::function<void()> job) {
    std::size_t pending = pending_.load();
    do {
      if (pending >= Notifier::kMaxPending) return false;
    } while (!pending_.compare_exchange_weak(pending, pending + 1));
    auto owned = std::make_unique<Job>(this, std::move(job));
    g_main_context_invoke_full(context_.get(), G_PRIORITY_DEFAULT, runJob, owned.release(), deleteJob);
    return true;
  }

  std::size_t shownKept() const { return shownKept_.load(); }

  // On this thread: shows one notification, or queues the fallback when the service is missing,
  // refuses it or does not answer in time.
  void show(const std::string& title, const std::string& text, const std::weak_ptr<Recipients>& recipients) {
    // The notifier is gone: nobody would see the fallback or the click.
    if (recipients.expired()) return;
    const ServiceDescription service = askService();
    const NotificationForm form = notificationFormFor(service.name, service.capabilities);
    const std::string body = bodyFor(text, form);
    // The icon is the application's, by name (sent as app_icon): services that show one per
    // notification (dunst and its kind) look it up in the icon theme.
    auto notification = adoptGObject(notify_notification_new(title.c_str(), body.c_str(), kApplicationId));
    notify_notification_set_hint(notification.get(), "sound-name", g_variant_new_string(kSoundName));
    // Names the application's desktop entry, so that a service which activates applications
    // itself on a click (GNOME Shell, see NotificationForm) finds this one.
    notify_notification_set_hint(notification.get(), "desktop-entry", g_variant_new_string(kApplicationId));
    notify_notification_set_urgency(notification.get(), NOTIFY_URGENCY_NORMAL);
    if (form.defaultAction) {
      auto clickTarget = std::make_unique<std::weak_ptr<Recipients>>(recipients);
      notify_notification_add_action(notification.get(), kDefaultAction, kDefaultActionLabel, actionInvoked,
                                     clickTarget.release(), deleteClickTarget);
    }
    g_signal_connect(notification.get(), "closed", G_CALLBACK(notificationClosed), this);

    GError* rawError = nullptr;
    if (notify_notification_show(notification.get(), &rawError)) {
      // Kept until the service reports it closed, or until Notifier::kMaxShownKept later ones
      // are kept: libnotify delivers the click only to a notification that is still alive.
      // Dropping the last reference to the oldest disconnects its handlers and frees it here,
      // outside any of its signals; the desktop goes on showing it.
      shown_.push_back(std::move(notification));
      if (shown_.size() > Notifier::kMaxShownKept) shown_.pop_front();
      shownKept_ = shown_.size();
      return;
    }
    const GErrorPtr error(rawError);
    fallBack(recipients, title, text, error ? error->message : "no reason given");
  }

 private:
  void run() {
    g_main_context_push_thread_default(context_.get());
    notify_init(kAppName);
    g_main_loop_run(loop_.get());
  }

  // A posted job counts as pending until it is gone, whether it ran or not.
  struct Job {
    Job(NotificationThread* owner, std::function<void()> work) : thread(owner), run(std::move(work)) {}
    ~Job() { --thread->pending_; }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    NotificationThread* thread;
    std::function<void()> run;
  };

  static gboolean runJob(gpointer data) {
    static_cast<Job*>(data)->run();
    return G_SOURCE_REMOVE;
  }
  static void deleteJob(gpointer data) { std::unique_ptr<Job> owned(static_cast<Job*>(data)); }

  // Both signals arrive on this thread (see above).
  static void actionInvoked(NotifyNotification* notification, char*, gpointer data) {
    std::weak_ptr<Recipients> recipients = *static_cast<std::weak_ptr<Recipients>*>(data);
    // The service's token for this click (xdg-activation on Wayland): only valid during this
    // callback, so it is copied now. Under Wayland a window is raised only with such a token.
    const char* token = notify_notification_get_activation_token(notification);
    runOnMain([recipients, activationToken = std::string(token ? token : "")] {
      if (const auto owner = recipients.lock(); owner && owner->showWindow) owner->showWindow(activationToken);
    });
  }
  static void deleteClickTarget(gpointer data) {
    std::unique_ptr<std::weak_ptr<Recipients>> owned(static_cast<std::weak_ptr<Recipients>*>(data));
  }
  static void notificationClosed(NotifyNotification* notification, gpointer data) {
    // The emission holds its own reference, so dropping ours here is safe.
    auto& thread = *static_cast<NotificationThread*>(data);
    std::erase_if(thread.shown_, [notification](const auto& kept) { return kept.get() == notification; });
    thread.shownKept_ = thread.shown_.size();
  }

  GMainContextPtr context_;
  GMainLoopPtr loop_;
  std::atomic<std::size_t> pending_{0};
  std::deque<GObjectPtr<NotifyNotification>> shown_;  // this thread only, oldest first
  std::atomic<std::size_t> shownKept_{0};             // shown_.size(), for any thread
};

}  // namespace

// The notifier's only strong hold on its recipients; everything queued holds them weakly.
struct Notifier::State {
  std::shared_ptr<Recipients> recipients;
};

Notifier::Notifier(std::function<void(const std::string&)> showWindow,
                   std::function<void(const std::string&, const std::string&)> fallback)
    : state_(std::make_shared<State>(
          State{std::make_shared<Recipients>(Recipients{std::move(showWindow), std::move(fallback)})})) {}

// Work still queued or in flight finds the recipients gone and does nothing; a notification
// in hand (which may be waiting for the service) finishes on the notification thread.
Notifier::~Notifier() = default;

void Notifier::notify(const std::string& title, const std::string& text) {
  std::weak_ptr<Recipients> recipients = state_->recipients;
  NotificationThread& thread = NotificationThread::instance();
  if (!thread.tryPost([&thread, recipients, title, text] { thread.show(title, text, recipients); })) {
    // Earlier ones may still fall back later, after this one.
    fallBack(recipients, title, text, "too many notifications waiting for the notification service");
  }
}

std::size_t Notifier::shownKept() { return NotificationThread::instance().shownKept(); }

}  // namespace lumvex
