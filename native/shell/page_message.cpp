#include "shell/page_message.h"

#include <cstdint>
#include <vector>

#include "common/utf8.h"

// A JSON reader of its own, not nlohmann's: that one gives up on the whole
// message at a lone surrogate, so the call could never be answered, and it
// builds every level of a deeply nested value.
namespace qm {

namespace {

using nlohmann::json;

// Containers at this depth and above keep their members (the message is
// depth 0, its arguments 1, an argument 2); deeper ones only their kind.
constexpr std::size_t kKeptDepth = 2;

// The message's syntax is broken: nothing of it can be trusted.
struct Broken {};

// Content that cannot be read, and the bytes read when it was seen.
struct Fault {
    const char* message;
    std::size_t index;
};

class MessageReader {
public:
    explicit MessageReader(std::string_view s) : s_(s) {}

    // The whole text as one value; false when its syntax is broken.
    bool read(json& root) {
        try {
            read_document(root);
            return true;
        } catch (const Broken&) {
            return false;
        }
    }

    // The first fault inside the value of each argument, by its key.
    std::map<std::string, std::string> argument_faults;
    // Top-level members holding a value that could not be read.
    std::map<std::string, std::string> member_faults;

private:
    struct Frame {
        bool object;
        json* node;       // where members go; null when kept only by kind
        std::string key;  // the member being read (objects)
        bool key_readable = true;
    };

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<Frame> open_;

    [[noreturn]] static void broken() { throw Broken{}; }

    int skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++i_;
        }
        return -1;
    }

    void expect(char c) {
        if (skip_ws() != static_cast<unsigned char>(c)) broken();
        ++i_;
    }

    // " at line L column C" for a byte index. Faults come in reading order,
    // so lines are counted on from the last one asked for.
    std::string position(std::size_t index) {
        for (; counted_ < index && counted_ < s_.size(); ++counted_)
            if (s_[counted_] == '\n') ++line_, line_start_ = counted_ + 1;
        return " at line " + std::to_string(line_) + " column " + std::to_string(index - line_start_);
    }
    std::size_t counted_ = 0, line_ = 1, line_start_ = 0;

    // A value whose syntax is sound but whose content cannot be read: noted
    // against the top-level member and, inside the arguments, the argument.
    void fault(const Fault& f) {
        if (open_.empty() || !open_[0].object || !open_[0].key_readable) return;
        const bool argument = open_.size() >= 2 && open_[0].key == "args" && open_[1].object && open_[1].key_readable;
        const bool new_member = !member_faults.count(open_[0].key);
        if (!new_member && !(argument && !argument_faults.count(open_[1].key))) return;
        const std::string text = f.message + position(f.index);
        member_faults.emplace(open_[0].key, text);
        if (argument) argument_faults.emplace(open_[1].key, text);
    }

    // Puts a finished value into the innermost open container; returns where
    // it went, or null when that container keeps only its kind.
    json* place(json value) {
        Frame& f = open_.back();
        if (!f.node) return nullptr;
        if (f.object) {
            json& slot = (*f.node)[f.key];
            slot = std::move(value);
            return &slot;
        }
        f.node->push_back(std::move(value));
        return &f.node->back();
    }

    void read_document(json& root) {
        int c = skip_ws();
        if (c != '{' && c != '[') {
            root = read_scalar();
        } else {
            ++i_;
            root = c == '{' ? json::object() : json::array();
            open_.push_back(Frame{c == '{', &root, {}});
            read_containers();
        }
        if (skip_ws() != -1) broken();
    }

    // Reads members and elements until the outermost container closes.
    void read_containers() {
        bool first = true;  // right after an opening bracket
        while (!open_.empty()) {
            Frame& f = open_.back();
            int c = skip_ws();
            if (c == (f.object ? '}' : ']')) {
                ++i_;
                open_.pop_back();
                first = false;
                continue;
            }
            if (!first) {
                if (c != ',') broken();
                ++i_;
                c = skip_ws();
            }
            first = false;
            if (f.object) {
                if (c != '"') broken();
                ++i_;
                std::optional<Fault> key_fault;
                f.key = read_string_body(key_fault);
                f.key_readable = !key_fault;
                expect(':');
                c = skip_ws();
            }
            if (c == '{' || c == '[') {
                ++i_;
                const bool keep = open_.size() <= kKeptDepth;
                json* node = place(c == '{' ? json::object() : json::array());
                open_.push_back(Frame{c == '{', keep ? node : nullptr, {}});
                first = true;
            } else {
                place(read_scalar());
            }
        }
    }

    json read_scalar() {
        int c = skip_ws();
        if (c == '"') {
            ++i_;
            std::optional<Fault> problem;
            std::string text = read_string_body(problem);
            if (problem) fault(*problem);
            return text;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return read_number();
        for (auto [word, value] : {std::pair<std::string_view, json>{"true", true}, {"false", false}, {"null", nullptr}}) {
            if (s_.substr(i_, word.size()) == word) {
                i_ += word.size();
                return value;
            }
        }
        broken();
    }

    static bool digit(int c) { return c >= '0' && c <= '9'; }
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

    json read_number() {
        const std::size_t start = i_;
        if (peek() == '-') ++i_;
        if (peek() == '0') {
            ++i_;
        } else if (digit(peek())) {
            while (digit(peek())) ++i_;
        } else {
            broken();
        }
        if (peek() == '.') {
            ++i_;
            if (!digit(peek())) broken();
            while (digit(peek())) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digit(peek())) broken();
            while (digit(peek())) ++i_;
        }
        // The form is checked; the value as the JSON library reads numbers.
        json value = json::parse(s_.substr(start, i_ - start), nullptr, false);
        if (value.is_discarded()) {
            fault(Fault{"number out of range", i_});
            return nullptr;
        }
        return value;
    }

    std::uint32_t read_hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int c = peek();
            std::uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
            else broken();
            ++i_;
            v = v * 16 + d;
        }
        return v;
    }

    // The rest of a string whose opening quote was read. A part that is no
    // text (a lone surrogate, bytes that are not UTF-8) reads as U+FFFD and
    // the first such fault is handed back; broken syntax ends the message.
    std::string read_string_body(std::optional<Fault>& problem) {
        std::string out;
        auto note = [&](const char* message) {
            if (!problem) problem = Fault{message, i_};
        };
        std::uint32_t high = 0;  // a leading surrogate waiting for its pair, or 0
        auto lone_high = [&](const char* message) {
            note(message);
            out += utf8::kReplacement;
            high = 0;
        };
        std::size_t plain_start = i_;
        for (;;) {
            int c = peek();
            if (c == -1 || c < 0x20) broken();
            if (c != '"' && c != '\\') {
                if (high) lone_high("lone leading surrogate in hex escape");
                ++i_;
                continue;
            }
            // A run of plain bytes ends here.
            std::string_view run = s_.substr(plain_start, i_ - plain_start);
            if (!run.empty()) {
                if (!utf8::is_valid(run)) note("invalid unicode code point");
                out += utf8::lossy(run);
            }
            if (c == '"') {
                if (high) lone_high("lone leading surrogate in hex escape");
                ++i_;
                return out;
            }
            ++i_;  // the backslash
            int e = peek();
            if (e == -1) broken();
            if (e != 'u' && high) lone_high("unexpected end of hex escape");
            ++i_;
            if (e != 'u') {
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    default: broken();
                }
            } else {
                std::uint32_t unit = read_hex4();
                if (high && unit >= 0xDC00 && unit <= 0xDFFF) {
                    utf8::append(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                    high = 0;
                } else {
                    if (high) lone_high("lone leading surrogate in hex escape");
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        high = unit;
                    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        note("lone trailing surrogate in hex escape");
                        out += utf8::kReplacement;
                    } else {
                        utf8::append(out, unit);
                    }
                }
            }
            plain_start = i_;
        }
    }
};

}  // namespace

std::optional<PageMessage> read_page_message(std::string_view text) {
    MessageReader reader(text);
    json root;
    if (!reader.read(root) || !root.is_object()) return std::nullopt;
    auto readable = [&](const char* key) { return !reader.member_faults.count(key); };
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = root.find(key);
        if (it == root.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };

    PageMessage msg;
    auto id = root.find("id");
    if (id == root.end() || !id->is_number() || !readable("id")) return std::nullopt;
    msg.id = id->get<double>();
    auto kind = text_of("kind");
    if (!kind || !readable("kind") || (*kind != "invoke" && *kind != "window")) return std::nullopt;
    msg.kind = *kind;
    if (msg.kind == "window") {
        msg.name = text_of("op").value_or("");
        return msg;
    }
    auto cmd = text_of("cmd");
    if (!cmd) return std::nullopt;
    msg.name = *cmd;
    if (auto args = root.find("args"); args != root.end()) {
        msg.args.members = std::move(*args);
        msg.args.unreadable = std::move(reader.argument_faults);
    }
    return msg;
}

}  // namespace qm
