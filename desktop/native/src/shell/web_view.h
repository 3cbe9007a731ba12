// PageView: the web view of window "main" and everything WebKit does for the shell. It serves
// the embedded front end on the app://localhost/ scheme (registered as secure) with the page
// policy on every response, injects the bridge script into the top frame of those pages,
// takes the page's command calls through a script message handler with reply and hands them
// to the router (a call without the page key, from a frame inside the page, counts as remote),
// refuses navigation away from app://localhost/ and every new window, and delivers events to
// the page as arguments of the bridge's dispatch function.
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

namespace quenvor::desktop {

class PageView final : public EventSink {
 public:
  PageView(const ApplicationContext& context, CommandRouter& router, EventListeners& listeners);
  ~PageView() override;
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWidget* widget() const;
  WebKitWebView* web_view() const { return view_; }
  CommandRouter& router() { return router_; }
  // The secret the bridge script of this view's pages carries in each call.
  const std::string& page_key() const { return page_key_; }

  // Loads the window's page (app://localhost/index.html).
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
};

}  // namespace quenvor::desktop
