// The request options: a fixed, ordered list of option types, each with a
// key, a value type and an initial value. The order of a list is the order
// in which every operation visits the options and the order of the fields of
// an option record.
//
// Text form in a request's option map: bool as "1" or "0", int in decimal
// (with a leading minus for negative values), text unchanged.
#ifndef KUVO_KERNEL_OPTION_H
#define KUVO_KERNEL_OPTION_H

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Kuvo {
namespace Browser {
namespace Option {

// A compile-time list of option types.
template <class... Options>
struct List {};

struct Snapshot {
  typedef bool Value;
  static const char* Key() { return "snapshot"; }
  static Value Initial() { return true; }
};

struct Coordinate {
  typedef bool Value;
  static const char* Key() { return "coordinate"; }
  static Value Initial() { return false; }
};

// Milliseconds between the idle host's shutdown checks, and how long it must
// go without answering a request before it ends itself.
struct Keep {
  typedef int Value;
  static const char* Key() { return "keep"; }
  static Value Initial() { return 2000; }
};

struct Vorn {
  typedef bool Value;
  static const char* Key() { return "vorn"; }
  static Value Initial() { return false; }
};

// Milliseconds to wait after the page is complete.
struct Delay {
  typedef int Value;
  static const char* Key() { return "delay"; }
  static Value Initial() { return 100; }
};

struct Post {
  typedef std::string Value;
  static const char* Key() { return "post"; }
  static Value Initial() { return std::string(); }
};

struct Script {
  typedef std::string Value;
  static const char* Key() { return "script"; }
  static Value Initial() { return std::string(); }
};

// "name=value" pairs separated by semicolons.
struct Cookie {
  typedef std::string Value;
  static const char* Key() { return "cookie"; }
  static Value Initial() { return std::string(); }
};

// Content kinds to switch off, as words separated by commas or spaces.
struct Disable {
  typedef std::string Value;
  static const char* Key() { return "disable"; }
  static Value Initial() { return std::string(); }

  // Splits `text` at commas and spaces, drops empty pieces, lower-cases each
  // piece in the global locale and appends them in order to `words`. Every
  // text splits, so it always returns true.
  static bool Parse(const std::string& text, std::vector<std::string>& words);
};

// Basic-authentication credentials "user:password", sent with the main
// document's request.
struct Auth {
  typedef std::string Value;
  static const char* Key() { return "auth"; }
  static Value Initial() { return std::string(); }
};

// Extra headers of the main document's request: "Name: value" lines
// separated by "\n" (or CR LF). Each replaces a header of the same name
// the engine would send.
struct Headers {
  typedef std::string Value;
  static const char* Key() { return "headers"; }
  static Value Initial() { return std::string(); }

  // Appends the headers of `text` in order; empty lines are skipped, and
  // spaces and tabs around a value dropped. False, with the reason in
  // `*why`, for a line without ':', a name that is not an HTTP token, or a
  // CR or NUL anywhere.
  static bool Parse(const std::string& text, std::vector<std::pair<std::string, std::string>>& headers,
                    std::string* why);
  // Whether `line` is exactly one header line, without CR, LF or NUL; the
  // reason in `*why` when not.
  static bool ParseOne(const std::string& line, std::string* why);
};

// The user agent the page's requests and its scripts see.
struct UserAgent {
  typedef std::string Value;
  static const char* Key() { return "user_agent"; }
  static Value Initial() { return std::string(); }
};

// A CSS selector: the page is answered once an element matches it and has
// a box.
struct WaitForSelector {
  typedef std::string Value;
  static const char* Key() { return "wait_for_selector"; }
  static Value Initial() { return std::string(); }
};
// A JavaScript expression, run in the page's own world: the page is
// answered once its value is truthy.
struct WaitFor {
  typedef std::string Value;
  static const char* Key() { return "wait_for"; }
  static Value Initial() { return std::string(); }
};
// Milliseconds without a request of the page in flight before it is
// answered; 0 or less: no such wait.
struct NetworkIdle {
  typedef int Value;
  static const char* Key() { return "network_idle"; }
  static Value Initial() { return 0; }
};
// Milliseconds from the request's navigation within which its waits must
// be met; 0 or less: the engine's own bound of the page.
struct WaitTimeout {
  typedef int Value;
  static const char* Key() { return "wait_timeout"; }
  static Value Initial() { return 0; }
};
// The page's viewport for this request, "WIDTHxHEIGHT" (empty: the host's).
struct Viewport {
  typedef std::string Value;
  static const char* Key() { return "viewport"; }
  static Value Initial() { return std::string(); }
};
// Whether the snapshot shows the whole page (else only the viewport).
struct FullPage {
  typedef bool Value;
  static const char* Key() { return "full_page"; }
  static Value Initial() { return true; }
};
// The snapshot's area in page coordinates, "x,y,width,height".
struct Clip {
  typedef std::string Value;
  static const char* Key() { return "clip"; }
  static Value Initial() { return std::string(); }
};
// A CSS selector: the snapshot shows the first matching element's box.
struct Selector {
  typedef std::string Value;
  static const char* Key() { return "selector"; }
  static Value Initial() { return std::string(); }
};
// The device scale factor of the snapshot, 1 to 3: its sides are that many
// times the area's.
struct Scale {
  typedef int Value;
  static const char* Key() { return "scale"; }
  static Value Initial() { return 1; }
};
// URL patterns of requests not to load, separated by commas (BlockRules).
struct Block {
  typedef std::string Value;
  static const char* Key() { return "block"; }
  static Value Initial() { return std::string(); }
};
// Resource types not to load, separated by commas (BlockRules).
struct BlockTypes {
  typedef std::string Value;
  static const char* Key() { return "block_types"; }
  static Value Initial() { return std::string(); }
};
// Whether a page's answer also carries the main document's HTTP status
// (AnswerDetails).
struct ReportStatus {
  typedef bool Value;
  static const char* Key() { return "report_status"; }
  static Value Initial() { return false; }
};
// Whether a page's answer also carries the value of the `script` option's
// last expression (AnswerDetails).
struct ScriptResult {
  typedef bool Value;
  static const char* Key() { return "script_result"; }
  static Value Initial() { return false; }
};
// Host names, separated by commas, outside which the page loads nothing:
// each name allows itself and the names below it (BlockRules).
struct AllowedDomains {
  typedef std::string Value;
  static const char* Key() { return "allowed_domains"; }
  static Value Initial() { return std::string(); }
};
// Whether the answer is a PDF of the page in place of its snapshot, and
// how the page is printed (PdfSettings).
struct Pdf {
  typedef bool Value;
  static const char* Key() { return "pdf"; }
  static Value Initial() { return false; }
};
struct PdfPaper {
  typedef std::string Value;
  static const char* Key() { return "pdf_paper"; }
  static Value Initial() { return std::string(); }
};
struct PdfLandscape {
  typedef bool Value;
  static const char* Key() { return "pdf_landscape"; }
  static Value Initial() { return false; }
};
struct PdfMargins {
  typedef std::string Value;
  static const char* Key() { return "pdf_margins"; }
  static Value Initial() { return std::string(); }
};
struct PdfBackground {
  typedef bool Value;
  static const char* Key() { return "pdf_background"; }
  static Value Initial() { return false; }
};
struct PdfScale {
  typedef std::string Value;
  static const char* Key() { return "pdf_scale"; }
  static Value Initial() { return std::string(); }
};
struct PdfRanges {
  typedef std::string Value;
  static const char* Key() { return "pdf_ranges"; }
  static Value Initial() { return std::string(); }
};
struct PdfMedia {
  typedef std::string Value;
  static const char* Key() { return "pdf_media"; }
  static Value Initial() { return std::string(); }
};
// Whether `text` may go into a header line: no CR, LF or NUL.
bool HeaderSafe(const std::string& text);

// Whether the values of `auth`, `headers` and `user_agent` may go into
// header lines; the headers parsed into `parsed`. False, with the option
// at fault and why in `*why` ("headers: no ':' in ..."), when not.
bool CheckIdentity(const std::string& auth, const std::string& headers, const std::string& userAgent,
                   std::vector<std::pair<std::string, std::string>>& parsed, std::string* why);

// The option lists of the two programs (see ProgramKind). Options added
// to the system's own go at the end, so that their order stays.
typedef List<Snapshot, Coordinate, Keep, Vorn, Delay, Post, Script, Cookie, Disable, Auth, Headers, UserAgent,
             WaitForSelector, WaitFor, NetworkIdle, WaitTimeout, Viewport, FullPage, Clip, Selector, Scale,
             Block, BlockTypes, ReportStatus, ScriptResult, AllowedDomains, Pdf, PdfPaper, PdfLandscape, PdfMargins,
             PdfBackground, PdfScale, PdfRanges, PdfMedia>
    WebKitOptions;
typedef List<Snapshot, Coordinate, Keep, Vorn, Delay, Post, Script, Cookie, Disable, Auth, Headers, UserAgent,
             WaitForSelector, WaitFor, NetworkIdle, WaitTimeout, Viewport, FullPage, Clip, Selector, Scale,
             Block, BlockTypes, ReportStatus, ScriptResult, AllowedDomains, Pdf, PdfPaper, PdfLandscape, PdfMargins,
             PdfBackground, PdfScale, PdfRanges, PdfMedia>
    TridentOptions;

// One field of an option record; distinct per option, so that a record's
// fields can be reached by option type.
template <class O>
struct Field {
  typename O::Value value;
};

template <class L>
struct RecordOf;

template <class... Options>
struct RecordOf<List<Options...>> {
  typedef std::tuple<Field<Options>...> Type;
};

template <class O, class R>
typename O::Value& Get(R& record) {
  return std::get<Field<O>>(record).value;
}

template <class O, class R>
const typename O::Value& Get(const R& record) {
  return std::get<Field<O>>(record).value;
}

// Calls `f(O())` for every option O of the list, in list order.
template <class... Options, class F>
void ForEach(List<Options...>, F&& f) {
  (f(Options()), ...);
}

}  // namespace Option
}  // namespace Browser
}  // namespace Kuvo

#endif
