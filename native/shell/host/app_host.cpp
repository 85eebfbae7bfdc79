/*
 * Hosts the launcher window on GTK with WebKitGTK. A fixed-size, undecorated window shows a web
 * view that loads embedded pages from a custom scheme and talks to native code through a script
 * message handler. Incoming messages are parsed and either dispatched through config_.dispatch or
 * handled as window operations. Every answer and event is queued in outbox_ under mutex_ and
 * drained on the main loop in batches, one script evaluation at a time. Worker threads may post
 * freely until on_destroy sets closed_.
 */
#include "shell/host/app_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/page_message.h"

namespace qm {

namespace {

// Pages are served only under kOrigin, and navigations and page messages are accepted only from
// kOrigin followed by "/".
constexpr const char* kScheme = "quillmere";
constexpr const char* kOrigin = "quillmere://localhost";
// Must match the detail of the "script-message-received::quillmere" signal connected in start.
constexpr const char* kHandler = "quillmere";
// Messages per script evaluation: large enough to amortise the round trip,
// small enough that one evaluation never stalls either side for long.
constexpr std::size_t kMaxBatch = 2048;

// Lives until the process ends: worker threads may still emit after the loop.
class Host final : public EventSink {
public:
    explicit Host(AppConfig config) : config_(std::move(config)) {}

    // May run on any thread. The event becomes {"kind":"event","event":...,"payload":...} and
    // fails only once the window is closed.
    Result<void> emit(const std::string& event, const nlohmann::json& payload) override {
        nlohmann::json msg = {{"kind", "event"}, {"event", event}, {"payload", payload}};
        // The replace handler turns invalid UTF-8 inside strings into U+FFFD instead of letting
        // dump throw.
        return post(msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    Result<void> start();

    // The setup step, then the event loop until the window is gone.
    void run() {
        // setup runs once on the main thread before the loop starts; gtk_main returns after
        // on_destroy calls gtk_main_quit.
        if (config_.setup) config_.setup();
        gtk_main();
    }

private:
    // Outgoing messages, in the order made; flushed to the page in batches on
    // the main thread, one script evaluation in flight at a time.
    Result<void> post(std::string message) {
        std::lock_guard lock(mutex_);
        if (closed_) return make_error("the window is closed");
        outbox_.push_back(std::move(message));
        // At most one flush is pending. While one is scheduled or a script is running, new
        // messages wait in outbox_ for that flush or for eval_done_cb. Three posts in a row create
        // one idle source and go out as one batch.
        if (!flush_scheduled_ && !eval_in_flight_) {
            flush_scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &Host::flush_cb, this, nullptr);
        }
        return {};
    }

    static gboolean flush_cb(gpointer self) {
        static_cast<Host*>(self)->flush();
        // One-shot: the source is removed after each run and rescheduled only by post or
        // eval_done_cb.
        return G_SOURCE_REMOVE;
    }

    void flush() {
        std::vector<std::string> batch;
        {
            std::lock_guard lock(mutex_);
            // Cleared before the early return, so a closed or empty queue leaves the next post
            // free to schedule again.
            flush_scheduled_ = false;
            if (closed_ || outbox_.empty()) return;
            // With 5000 queued, the batches are 2048, 2048 and 904, each sent only after the
            // previous evaluation has finished.
            const std::size_t n = std::min(outbox_.size(), kMaxBatch);
            batch.assign(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.begin() + n));
            outbox_.erase(outbox_.begin(), outbox_.begin() + n);
            // Set under the same lock as the take, so post stops scheduling until eval_done_cb
            // clears it.
            eval_in_flight_ = true;
        }
        // Each message is already a JSON text, so joining them with commas inside brackets yields
        // one array literal. If the page has not defined window.__quillmere_receive, the &&
        // short-circuits and the batch is not delivered.
        std::string script = "window.__quillmere_receive&&window.__quillmere_receive([";
        std::size_t total = 0;
        // One extra byte per message covers its comma; the 4 spare bytes cover "]);".
        for (const auto& m : batch) total += m.size() + 1;
        script.reserve(script.size() + total + 4);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (i) script += ',';
            script += batch[i];
        }
        script += "]);";
        // Runs asynchronously; eval_done_cb fires on the main loop once the page has finished the
        // call.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, &Host::eval_done_cb, this);
    }

    static void eval_done_cb(GObject* source, GAsyncResult* res, gpointer self) {
        GError* err = nullptr;
        // The result and any error are released unread; only the end of the evaluation matters
        // here.
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        auto* host = static_cast<Host*>(self);
        std::lock_guard lock(host->mutex_);
        host->eval_in_flight_ = false;
        // Whatever arrived during the evaluation goes in the next flush, unless the window has
        // closed.
        if (!host->outbox_.empty() && !host->flush_scheduled_ && !host->closed_) {
            host->flush_scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &Host::flush_cb, host, nullptr);
        }
    }

    // Echoes the page's numeric call id. The message is kind, id, then value for "resolve" or
    // error for "reject", in that member order.
    void reply(double id, Answer a) {
        nlohmann::ordered_json msg = nlohmann::ordered_json::object();
        msg["kind"] = a.resolved ? "resolve" : "reject";
        msg["id"] = id;
        if (a.resolved) msg["value"] = std::move(a.value);
        else msg["error"] = std::move(a.error);
        (void)post(msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }

    static bool from_embedded_page(WebKitWebView* view) {
        const char* uri = webkit_web_view_get_uri(view);
        std::string_view origin(kOrigin);
        return uri && std::string_view(uri).substr(0, origin.size() + 1) == std::string(kOrigin) + "/";
    }

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* host = static_cast<Host*>(self);
        // Messages from any other page are dropped without an answer.
        if (!from_embedded_page(host->view_)) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        auto msg = read_page_message(text);
        g_free(text);
        if (!msg) return;  // no id or kind to answer by
        // Exactly one answer, also when something throws: nothing may unwind
        // through GLib's callback.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        // The first Answer wins: exchange makes later calls no-ops, whether they come from a late
        // task or from a catch below after dispatch already replied.
        Reply reply = [host, id = msg->id, answered](Answer a) {
            if (!answered->exchange(true)) host->reply(id, std::move(a));
        };
        try {
            // Kind "invoke" goes to the command table; any other kind is treated as a window
            // operation named by name.
            if (msg->kind == "invoke") host->config_.dispatch(*host, msg->name, msg->args, reply);
            else reply(host->window_op(msg->name));
        } catch (const std::exception& e) {
            reply(Answer::reject(e.what()));
        } catch (...) {
            reply(Answer::reject("unknown error"));
        }
    }

    Answer window_op(const std::string& op) {
        if (op == "minimize") {
            gtk_window_iconify(GTK_WINDOW(window_));
        } else if (op == "close") {
            gtk_window_close(GTK_WINDOW(window_));
        } else if (op == "start_dragging") {
            // Rejects only when the window or pointer device is missing; a drag that cannot start
            // still resolves.
            if (!begin_drag()) return Answer::reject("no pointer to drag the window with");
        } else {
            return Answer::reject("window operation " + op + " not allowed");
        }
        return Answer::resolve(nullptr);
    }

    // The press a drag request may continue: the page asks only after its
    // mousedown handler ran in the web process, by which time the button may
    // be up again.
    struct Press {
        guint button;
        gint x_root, y_root;
        guint32 time;
    };

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
        // Only single presses are stored; double and triple clicks arrive as other event types and
        // leave press_ as it was.
        if (event->type == GDK_BUTTON_PRESS)
            static_cast<Host*>(self)->press_ =
                Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
        return FALSE;  // the page gets it as ever
    }

    static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self) {
        auto* host = static_cast<Host*>(self);
        // Releasing the stored button ends its chance to start a drag.
        if (host->press_ && host->press_->button == event->button) host->press_.reset();
        return FALSE;
    }

    // A native move that follows the pointer until its button is released:
    // started with the real press's button, place and time, and only while
    // that button is still down. A request that comes after the release has
    // nothing left to move.
    bool begin_drag() {
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!gdk_window || !pointer) return false;
        std::optional<Press> press = std::exchange(press_, std::nullopt);  // one move per press
        // Buttons 1 to 5 are the ones with a GDK_BUTTONn_MASK bit; other presses resolve without
        // moving the window.
        if (!press || press->button < 1 || press->button > 5) return true;
        GdkModifierType mask{};
        gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
        // The masks are consecutive bits, so button 3 gives GDK_BUTTON1_MASK << 2, which is
        // GDK_BUTTON3_MASK.
        const auto held = static_cast<GdkModifierType>(GDK_BUTTON1_MASK << (press->button - 1));
        // The pointer reports that button up, so the page asked too late and nothing moves.
        if (!(mask & held)) return true;
        gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press->button), press->x_root,
                                   press->y_root, press->time);
        return true;
    }

    static void serve(WebKitURISchemeRequest* request, gpointer self) {
        auto* host = static_cast<Host*>(self);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::string_view origin(kOrigin);
        // Any request whose URI does not begin with kOrigin fails as permission denied.
        if (!uri || std::string_view(uri).substr(0, origin.size()) != origin) {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        // A request with no path serves "/". A missing file fails as not found, with the text
        // serve_page_file returned.
        auto file = serve_page_file(host->config_.files, path ? path : "/");
        if (!file) {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, file.error().c_str());
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        // The bytes move to the heap without a copy and belong to the GBytes, whose free function
        // deletes the string when the last reference goes.
        auto* owned = new std::string(std::move(file->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        // Only this function's references are dropped here; what WebKit keeps holds the bytes
        // alive.
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // The view never leaves the embedded pages.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // Returning FALSE leaves response decisions to WebKit's default handling.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        std::string prefix = std::string(kOrigin) + "/";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
            std::string_view(uri).substr(0, prefix.size()) == prefix) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer self) {
        auto* host = static_cast<Host*>(self);
        {
            std::lock_guard lock(host->mutex_);
            // Set under the lock, so no post can add to outbox_ after this, and flush and
            // eval_done_cb stop rescheduling.
            host->closed_ = true;
        }
        gtk_main_quit();
    }

    AppConfig config_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Guards outbox_, flush_scheduled_, eval_in_flight_ and closed_, which worker threads reach
    // through emit.
    std::mutex mutex_;
    std::deque<std::string> outbox_;
    bool flush_scheduled_ = false;
    bool eval_in_flight_ = false;
    bool closed_ = false;
    std::optional<Press> press_;  // main thread only
};

Result<void> Host::start() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window_) return make_error("the window could not be created");
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, config_.title.c_str());
    gtk_window_set_default_size(win, config_.width, config_.height);
    // A size request equal to the default, with resizing off, keeps the window at exactly width by
    // height.
    gtk_widget_set_size_request(window_, config_.width, config_.height);
    gtk_window_set_resizable(win, FALSE);
    // No title bar, so the page moves the window through the start_dragging operation.
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_focus_on_map(win, TRUE);
    gtk_window_set_accept_focus(win, TRUE);
    gtk_window_set_role(win, "main");

    // Transparent where the page paints nothing, when the screen can composite.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // gdk_screen_get_rgba_visual returns null when the screen cannot composite, and the default
    // visual stays.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);

    if (config_.icon_rgba_16) {
        // 16x16 RGBA at 8 bits per channel gives rows of 16 * 4 = 64 bytes. The pixbuf reads the
        // caller's pixels in place and frees nothing, so they must stay valid while the window
        // keeps the icon.
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(config_.icon_rgba_16, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4,
                                                   nullptr, nullptr);
        gtk_window_set_icon(win, icon);
        g_object_unref(icon);
    }

    // No data of the page outlives the process.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // Every quillmere request from this context is answered by serve with this Host.
    webkit_web_context_register_uri_scheme(context, kScheme, &Host::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::quillmere", G_CALLBACK(&Host::on_message), this);
    webkit_user_content_manager_register_script_message_handler(content, kHandler);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // The view holds its own references to both, so these are released right away.
    g_object_unref(content);
    g_object_unref(context);
    if (!view) return make_error("the web view could not be created");
    view_ = WEBKIT_WEB_VIEW(view);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Host::on_decide_policy), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&Host::on_button_press), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&Host::on_button_release), this);
    // Returning TRUE suppresses the built-in context menu.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    gtk_container_add(GTK_CONTAINER(window_), view);
    g_signal_connect(window_, "destroy", G_CALLBACK(&Host::on_destroy), this);

    std::string uri = std::string(kOrigin) + config_.start_path;
    webkit_web_view_load_uri(view_, uri.c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(win);
    return {};
}

}  // namespace

int run_app(AppConfig config, int argc, char** argv) {
    g_set_prgname(config.app_id.c_str());
    g_set_application_name(config.product_name.c_str());
    GError* err = nullptr;
    // Fails when GTK cannot start, for example with no display; argc and argv lose the options GTK
    // consumed.
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &err)) {
        std::fprintf(stderr, "error while running the application: %s\n",
                     err && err->message ? err->message : "cannot open display");
        if (err) g_error_free(err);
        return 1;
    }
    auto* host = new Host(std::move(config));  // never freed: see Host
    auto started = host->start();
    if (!started) {
        std::fprintf(stderr, "error while running the application: %s\n", started.error().c_str());
        return 1;
    }
    host->run();
    return 0;
}

}  // namespace qm
