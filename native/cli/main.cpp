// quillmere-cli: check, update and launch Tovrane from a terminal or a script.
#include "cli/cli.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    qm::platform::prepare_console();
    return qm::cli::run(qm::platform::utf8_arguments(argc, argv));
}
