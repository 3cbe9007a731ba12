// PageView: the web view of window "main" and everything WebKit does for the shell. It serves
// the embedded front end on the app://localhost/ scheme (registered as secure) with the page
// policy on every response, injects the bridge script into the top frame of those pages,
// takes the page's command calls through a script message handler with reply and hands them
// to the router (a call without the page key, from a frame inside the page, counts as remote),
// refuses navigation away from app://localhost/ and every new window, and delivers events to
// the page as arguments of the bridge's dispatch function. It lives as long as the shell and
// is its event sink; the web view itself goes with its window and a new window gets a new one,
// made the same way.
//
// Lives on the main thread; emit() may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent_seam.h"
#include "app/app_context.h"
#include "shell/command_router.h"
#include "shell/event_listeners.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace quenvor::desktop {

class PageView final : public EventSink {
 public:
  // Registers the page scheme; makes no web view yet.
  PageView(const ApplicationContext& context, CommandRouter& router, EventListeners& listeners);
  ~PageView() override;
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // Makes a new web view with a new page key (the one before, if any, is forgotten first) and
  // returns its widget, which the view keeps a reference to.
  GtkWidget* open_view();
  // Forgets the web view (its window is being destroyed) and its page's subscriptions; events
  // until the next view reach no page.
  void close_view();

  // The current web view; nothing between close_view() and the next open_view().
  WebKitWebView* web_view() const { return view_; }
  CommandRouter& router() { return router_; }
  // The secret the bridge script of this view's pages carries in each call.
  const std::string& page_key() const { return page_key_; }

  // Loads the window's page (app://localhost/index.html) in the current web view.
  void load_page(std::string_view page);

  // EventSink: every listener of `event` in the page gets {event, id, payload}.
  void emit(std::string_view event, const json::Value& payload) override;

  // The version of the web view library ("2.50.6"): the answer of the shell-version query.
  static std::string engine_version();

  // Runs on the main thread: delivers one event to the current listeners.
  void deliver(const std::string& event, const std::string& payload_json);

 private:
  const ApplicationContext& context_;
  CommandRouter& router_;
  EventListeners& listeners_;
  std::string page_key_;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // the view's, for its message handler
};

}  // namespace quenvor::desktop
