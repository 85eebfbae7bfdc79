#pragma once
// The page's messages to the native side, as its bridge module sends them:
// {"kind":"invoke","cmd":NAME,"args":{...},"id":N} calls a command,
// {"kind":"window","op":NAME,"id":N} asks for a window operation.
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.h"

namespace qm {

struct PageMessage {
    std::string kind;  // "invoke" or "window"
    double id = 0;     // names the answer
    std::string name;  // the command or the window operation
    CallArgs args;     // the call's arguments ("invoke" only)
};

// Reads one message. None when it cannot be answered: not a JSON object, or
// no kind, id or (for "invoke") command name that can be read.
//
// A text that cannot be read (a lone UTF-16 surrogate, as JSON.stringify
// writes one) does not lose the message: an argument holding one is listed
// in `args.unreadable` with the reader's description, a name reads with
// U+FFFD in its place. Values nested deeper than the bridge looks are kept
// only by their kind (an empty list or object), so the result is small and
// flat however deep the page nested them. Never recurses.
std::optional<PageMessage> read_page_message(std::string_view text);

}  // namespace qm
