/*
 * Connects a WebKit web view to the shell. A scheme handler serves embedded pages, a
 * script-message handler with reply turns page calls into router commands, a policy handler
 * refuses new windows and foreign navigation, and events reach the page through the bridge's
 * dispatch function. Replies and events may begin on any thread, but both are handed to the
 * default main context, where the WebKit calls happen. Listeners are cleared whenever a document
 * commits or the view closes.
 */
#include "shell/web_view.h"

#include <atomic>
#include <memory>

#include <webkit2/webkit2.h>

#include "shell/bridge_script.h"
#include "shell/page_requests.h"

namespace quenvor::desktop {

namespace {

// Writes the text as a JSON string literal, quotes and escapes included, for splicing into
// hand-built JSON.
std::string json_text(std::string_view text) { return json::write_compact(json::Value(text)); }

// A reply on its way to the page. Ref'd WebKit objects are used and released on the main
// thread only.
struct ReplyJob {
  // reply and context each carry one reference taken in page_reply and released in deliver_reply.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  CommandResult result;
};

// Runs on the main context. The result is spliced in raw because it is already JSON, giving
// {"ok":...}, while an error becomes {"error":"text"}. The page receives this as one string, then
// both references are dropped and the unique_ptr frees the job.
gboolean deliver_reply(gpointer data) {
  std::unique_ptr<ReplyJob> job(static_cast<ReplyJob*>(data));
  const std::string text = job->result ? "{\"ok\":" + *job->result + "}"
                                       : "{\"error\":" + json_text(job->result.error()) + "}";
  JSCValue* value = jsc_value_new_string(job->context, text.c_str());
  webkit_script_message_reply_return_value(job->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(job->reply);
  g_object_unref(job->context);
  return G_SOURCE_REMOVE;
}

// A CommandReply that may be called from any thread, once; later calls are ignored.
CommandReply page_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  struct Pending {
    std::atomic<WebKitScriptMessageReply*> reply;
    JSCContext* context;
  };
  // Pending holds one reference to each object. The atomic exchange lets only the first call take
  // the reply, so at most one ReplyJob ever receives these references.
  auto pending = std::make_shared<Pending>(webkit_script_message_reply_ref(reply),
                                           static_cast<JSCContext*>(g_object_ref(context)));
  return [pending](CommandResult result) {
    WebKitScriptMessageReply* r = pending->reply.exchange(nullptr);
    if (r == nullptr) return;
    // g_main_context_invoke runs deliver_reply at once on the thread owning the default context,
    // and otherwise queues it there.
    g_main_context_invoke(nullptr, deliver_reply,
                          new ReplyJob{r, pending->context, std::move(result)});
  };
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageView*>(data);
  // The reply wrapper exists before parsing, so a malformed message still gets answered.
  CommandReply answer = page_reply(reply, jsc_value_get_context(value));
  char* text = jsc_value_to_json(value, 0);
  // A null JSON text is parsed as the empty string and so fails.
  auto message = json::parse(text ? text : "");
  g_free(text);
  const json::Value* cmd = message ? message->find("cmd") : nullptr;
  if (cmd == nullptr || !cmd->is_string()) {
    answer(std::unexpected(std::string("Invalid command message")));
    return TRUE;
  }
  const json::Value* args = message->find("args");
  const json::Value no_args = json::Value::object();
  const char* uri = webkit_web_view_get_uri(self->web_view());
  // Local only from the page itself: the main frame's document of app://localhost/, whose
  // bridge alone holds the page key. Any other frame counts as a remote caller.
  const json::Value* key = message->find(kPageKeyMember);
  const bool from_page = uri != nullptr && is_page_uri(uri) && key != nullptr && key->is_string() &&
                         is_page_key(self->page_key(), key->as_string());
  CallSite site{"main", "main", {}};
  if (!from_page) site.origin = CallOrigin{CallOrigin::Kind::Remote, uri ? uri : ""};
  self->router().handle(cmd->as_string(), args ? *args : no_args, site, std::move(answer));
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const ApplicationContext*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_page_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                        "Only app://localhost/ is served");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto answer = answer_page_request(*context, webkit_uri_scheme_request_get_path(request));
  if (!answer || !*answer) {
    // No answer reports "Not found"; a damaged entry reports its own message. Both use the
    // not-found code.
    const std::string why = answer ? (*answer).error().message() : "Not found";
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  PageResponse& page = **answer;
  const gsize size = page.body.size();
  // The body is copied into GLib memory owned by the GBytes, since page dies when this function
  // returns.
  GBytes* bytes = g_bytes_new_take(g_memdup2(page.body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  // The content type goes into the headers: set_http_headers drops the one of set_content_type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", page.content_type.c_str());
  soup_message_headers_replace(headers, "Content-Security-Policy",
                               page.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Every new-window request is refused, whatever its target.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_page_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's callbacks.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<EventListeners*>(data)->clear();
}

// An event queued for the main context, with its payload already written as compact JSON.
struct EventJob {
  PageView* view;
  std::string event;
  std::string payload;
};

gboolean deliver_event(gpointer data) {
  std::unique_ptr<EventJob> job(static_cast<EventJob*>(data));
  job->view->deliver(job->event, job->payload);
  return G_SOURCE_REMOVE;
}

}  // namespace

PageView::PageView(const ApplicationContext& context, CommandRouter& router,
                   EventListeners& listeners)
    : context_(context), router_(router), listeners_(listeners) {
  // Once for the process: the web context is shared by every view, and a scheme is
  // registered with it only once.
  WebKitWebContext* web_context = webkit_web_context_get_default();
  // No destroy notify is given, so the ApplicationContext must outlive every request on the
  // scheme.
  webkit_web_context_register_uri_scheme(web_context, std::string(kPageScheme).c_str(),
                                         on_scheme_request,
                                         const_cast<ApplicationContext*>(&context_), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context), std::string(kPageScheme).c_str());
}

PageView::~PageView() { close_view(); }

GtkWidget* PageView::open_view() {
  // The previous view's handlers and listeners go first, so its page can no longer call in.
  close_view();
  // A new key per view means an older page's key no longer passes is_page_key.
  page_key_ = new_page_key();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(kMessageHandler);
  // The detailed signal ties on_script_message to this one handler name, with this PageView as
  // data.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  const std::string pattern = std::string(kPageOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string source = bridge_script(page_key_);
  // Top frame only, at document start: the key exists before any page script runs and never
  // reaches subframes.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // No accelerated compositing: the page is one small window that changes a few times a
  // second at most, and WebKit then paints only what changed. Composited, every frame of the
  // hero's turning ring is composed whole through OpenGL, which without a usable GPU is Mesa's
  // software rasteriser: cores of CPU, and some 200 MiB more in the web process.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                       webkit_web_context_get_default(), "user-content-manager",
                                       content, "settings", settings, nullptr));
  g_object_unref(settings);
  // The view holds its own reference to content, so content_ stays valid while view_ does.
  content_ = content;  // held by the view
  g_object_unref(content);
  // PageView keeps one strong reference to the view, dropped in close_view.
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), &listeners_);
  return GTK_WIDGET(view_);
}

void PageView::close_view() {
  // Returns at once without a view, so open_view and the destructor may both call it.
  if (view_ == nullptr) return;
  // A call still on its way from the old page reaches nobody; its pending replies are answered
  // into the void.
  g_signal_handlers_disconnect_by_data(content_, this);
  // Handlers are removed by their data: this matches on_script_message and &listeners_ matches
  // on_load_changed. decide-policy had no data.
  g_signal_handlers_disconnect_by_data(view_, &listeners_);
  g_object_unref(view_);
  view_ = nullptr;
  content_ = nullptr;
  // The closed page's listeners are dropped so that no event is delivered for it.
  listeners_.clear();
}

void PageView::load_page(std::string_view page) {
  const std::string uri = std::string(kPageOrigin) + "/" + std::string(page);
  webkit_web_view_load_uri(view_, uri.c_str());
}

void PageView::emit(std::string_view event, const json::Value& payload) {
  // The payload is written here, on the caller's thread; deliver_event later runs and frees the
  // job on the main context.
  g_main_context_invoke(nullptr, deliver_event,
                        new EventJob{this, std::string(event), json::write_compact(payload)});
}

void PageView::deliver(const std::string& event, const std::string& payload_json) {
  if (view_ == nullptr) return;
  for (const EventListeners::Listener& listener : listeners_.of(event)) {
    // Each listener gets its own message with its id, like {"event":"x","id":3,"payload":{...}}.
    const std::string message = "{\"event\":" + json_text(event) +
                                ",\"id\":" + std::to_string(listener.id) +
                                ",\"payload\":" + payload_json + "}";
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // Handler and message go in as named arguments of the dispatch function, so no event text is
    // spliced into script source.
    g_variant_dict_insert(&args, "handler", "t", static_cast<guint64>(listener.handler));
    g_variant_dict_insert(&args, "message", "s", message.c_str());
    const std::string body(kDispatchCall);
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }
}

std::string PageView::engine_version() {
  // The runtime library's major, minor and micro numbers, joined by dots.
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace quenvor::desktop
