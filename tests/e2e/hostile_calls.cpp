// The launcher's own host and command bridge, with the real command bodies,
// serving one page that posts hand-made messages the way a hostile page
// script could: arguments nested 100,000 levels deep and texts holding lone
// UTF-16 surrogates. Every call must be answered and the process must stay
// up. Prints one line per answer, "<id> resolve|reject <JSON value or text>",
// in the order of the ids, then "done".
// usage: e2e_hostile_calls CLOSED_PORT   (needs an X display)
#include <gtk/gtk.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "shell/bridge.h"
#include "embedded_page.h"
#include "shell/host/app_host.h"

namespace {

// The page posts raw texts through the same handler the launcher page uses and
// collects the answers from the same entry point; once all are in it reports them.
const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>hostile calls</title>
<script>
const port = new URLSearchParams(location.search).get('port');
const url = `http://127.0.0.1:${port}/version.json`;
const answers = {};
let expected = 0;
globalThis.__quillmere_receive = (batch) => {
  for (const m of batch) if (m.kind !== 'event') answers[m.id] = m;
  if (Object.keys(answers).length === expected) report();
};
const post = (text) => { expected++; webkit.messageHandlers.quillmere.postMessage(text); };
const deep = '['.repeat(100000) + ']'.repeat(100000);
const raw = (id, cmd, args) => `{"kind":"invoke","cmd":"${cmd}","args":${args},"id":${id}}`;
post(raw(1, 'check_version', `{"x":${deep},"versionUrl":"${url}"}`));
post(raw(2, 'download_update', `{"x":${deep},"url":"${url}","version":"9"}`));
post(raw(3, 'launch_game', `{"x":${deep},"gameExe":"/nonexistent/Zentha.exe"}`));
post(raw(4, 'check_game_process', `{"x":${deep},"processName":"no-such-game.exe"}`));
post(raw(5, 'check_version', `{"versionUrl":${deep}}`));
post(JSON.stringify({ kind: 'invoke', cmd: 'check_version', args: { versionUrl: '\ud800' }, id: 6 }));
post(JSON.stringify({ kind: 'invoke', cmd: 'download_update', args: { url: url + '\udc00', version: '1' }, id: 7 }));
post(JSON.stringify({ kind: 'invoke', cmd: 'check_version', args: { x: '\ud800', versionUrl: url }, id: 8 }));
post(JSON.stringify({ kind: 'invoke', cmd: 'check_game_process\ud800', args: {}, id: 9 }));
function report() {
  const lines = Object.keys(answers).map(Number).sort((a, b) => a - b).map((id) => {
    const m = answers[id];
    return `${id} ${m.kind} ${m.kind === 'resolve' ? JSON.stringify(m.value) : m.error}`;
  });
  webkit.messageHandlers.quillmere.postMessage(JSON.stringify({ kind: 'invoke', cmd: 'report', args: { lines }, id: 0 }));
}
</script>)";

}  // namespace

int main(int argc, char** argv) {
    const std::string port = argc > 1 ? argv[1] : "9";

    static const qm::CommandBodies bodies;
    static int status = 1;
    qm::AppConfig config;
    config.title = "hostile calls";
    config.files = qm_e2e::embed_page({{"/index.html", kPage}});
    config.start_path = "/index.html?port=" + port;
    // The launcher's dispatcher, plus the page's report.
    config.dispatch = [](qm::EventSink& events, const std::string& name, const qm::CallArgs& args, qm::Reply reply) {
        if (name == "report") {
            for (const auto& line : args.members.value("lines", nlohmann::json::array())) std::printf("%s\n", line.get<std::string>().c_str());
            std::printf("done\n");
            status = 0;
            reply(qm::Answer::resolve(nullptr));
            gtk_main_quit();
            return;
        }
        qm::BridgeServices services{events, qm::spawn_detached_task};
        qm::dispatch_command(bodies, services, name, args, std::move(reply));
    };
    g_timeout_add_seconds(90, [](gpointer) -> gboolean {
        std::printf("timed out waiting for the answers\n");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    qm::run_app(std::move(config), argc, argv);
    std::fflush(nullptr);
    std::quick_exit(status);
}
