// The manifest reader against nlohmann::json on syntax: a document that is
// not JSON is refused, a JSON document is never refused for its syntax, and
// an accepted manifest holds the strings nlohmann reads.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "update/manifest.h"

namespace {

using nlohmann::json;

enum class Verdict {
    accepted,
    grammar,  // not JSON text
    content,  // JSON text, but a string that is not UTF-8 or a number beyond double
};

// Counts nothing, builds nothing: only whether nlohmann's reader accepts.
struct Judge : nlohmann::json_sax<json> {
    Verdict verdict = Verdict::accepted;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string_view what = ex.what();
        bool content = ex.id == 406 || what.find("UTF-8") != std::string_view::npos ||
                       what.find("surrogate") != std::string_view::npos;
        verdict = content ? Verdict::content : Verdict::grammar;
        return false;
    }
};

Verdict judge(std::string_view text) {
    // nlohmann skips a byte order mark; JSON text has none.
    if (qm_fuzz::starts_with(text, "\xEF\xBB\xBF")) return Verdict::grammar;
    Judge j;
    json::sax_parse(text.begin(), text.end(), &j, nlohmann::detail::input_format_t::json, true);
    // nlohmann takes a NUL byte for the end of the input and ignores what
    // follows; JSON text has no raw NUL anywhere.
    if (j.verdict == Verdict::accepted && text.find('\0') != std::string_view::npos) return Verdict::grammar;
    return j.verdict;
}

// Texts for a document that is JSON but not a manifest (or a value we refuse).
bool semantic_fault(std::string_view error) {
    for (std::string_view m : {"invalid type: ", "missing field `", "duplicate field `", "invalid length ",
                               "number out of range", "invalid unicode code point", "surrogate",
                               "unexpected end of hex escape"})
        if (error.find(m) != std::string_view::npos) return true;
    return false;
}

const json* version_member(const json& doc, const char* key, std::size_t index) {
    if (doc.is_object()) {
        auto it = doc.find(key);
        return it == doc.end() ? nullptr : &*it;
    }
    if (doc.is_array() && doc.size() > index) return &doc[index];
    return nullptr;
}

}  // namespace

QM_FUZZ_ENTRY(manifest) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto ours = qm::parse_version_info(text);
    Verdict theirs = judge(text);

    if (ours) {
        qm_fuzz::require(theirs != Verdict::grammar, "accepted a document that is not JSON", text);
        if (theirs == Verdict::accepted) {
            json doc = json::parse(text.begin(), text.end());
            const json* v = version_member(doc, "version", 0);
            const json* u = version_member(doc, "download_url", 1);
            qm_fuzz::require(v && v->is_string() && v->get<std::string>() == ours->version, "version as nlohmann reads it",
                             text);
            qm_fuzz::require(u && u->is_string() && u->get<std::string>() == ours->download_url,
                             "download_url as nlohmann reads it", text);
        }
        return 0;
    }
    const std::string& error = ours.error();
    qm_fuzz::require(error.find(" at line ") != std::string::npos, "a refusal names its position", error);
    if (theirs == Verdict::grammar) return 0;
    if (theirs != Verdict::accepted || semantic_fault(error)) return 0;
    // The array form ends after its second element, as a tuple does.
    json doc = json::parse(text.begin(), text.end());
    if (doc.is_array() && doc.size() > 2 && qm_fuzz::starts_with(error, "trailing characters")) return 0;
    qm_fuzz::fail("refused a JSON document for its syntax", error + "\n" + std::string(text));
    return 0;
}
