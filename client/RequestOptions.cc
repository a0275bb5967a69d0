/*
 * The options of a request are validated here and then turned into the host's option table. Check
 * runs each group's parser (identity, capture, block rules, PDF) only for its verdict, throws away
 * what it parses, and throws ClientError with the parser's reason. BoundWaits may fill waitTimeout
 * from the caller's time-out before the table is made. ToTable copies only the fields that are
 * set, each under its option's key.
 */
#include "RequestOptions.h"

#include <algorithm>
#include <type_traits>

#include "BlockRules.h"
#include "CaptureArea.h"
#include "ClientError.h"
#include "Option.h"
#include "PdfSettings.h"

namespace Kuvo {
namespace Client {

namespace {

// The most that BoundWaits keeps for reading and sending the answer.
constexpr int kAnswerMarginMs = 5000;

// Stores `value` under the option's key, with the option's own value type
// (a value of another type would make the request record refuse it).
template <class O, class T>
void PutIfSet(Browser::Request::OptionTable& table, const std::optional<T>& value) {
  // A field whose type differs from the option's is a build error rather than a request the record
  // refuses.
  static_assert(std::is_same<typename O::Value, T>::value, "field type differs from the option's");
  if (value) {
    table[O::Key()] = *value;
  }
}

}  // namespace

void RequestOptions::Check() const {
  namespace Option = Browser::Option;
  // The parsed headers are thrown away: only whether they parse matters here.
  std::vector<std::pair<std::string, std::string>> parsed;
  std::string why;
  // Unset fields are checked as empty text, which is what the host uses when they are absent.
  if (!Option::CheckIdentity(auth.value_or(""), headers.value_or(""), userAgent.value_or(""), parsed, &why)) {
    throw ClientError(why);
  }
  // An unset value counts as 0, so only an explicit negative value throws; 0 itself passes.
  if (networkIdle.value_or(0) < 0) throw ClientError(std::string(Option::NetworkIdle::Key()) + ": below 0");
  if (waitTimeout.value_or(0) < 0) throw ClientError(std::string(Option::WaitTimeout::Key()) + ": below 0");
  if (!Option::HeaderSafe(cookie.value_or(""))) {
    throw ClientError(std::string(Option::Cookie::Key()) + ": a CR, LF or NUL in the cookies");
  }
  CheckCapture();
  // The rules built here are discarded; only the verdict and its reason are used.
  Browser::BlockRules rules;
  if (!Browser::BlockRules::Make(block.value_or(""), blockTypes.value_or(""), allowedDomains.value_or(""), &rules, &why)) {
    throw ClientError(why);
  }
  CheckPdf();
}

void RequestOptions::CheckPdf() const {
  Browser::PdfSettings settings;
  std::string why;
  if (!Browser::PdfSettings::Make(pdfPaper.value_or(""), pdfLandscape.value_or(false), pdfMargins.value_or(""),
                                  pdfBackground.value_or(false), pdfScale.value_or(""), pdfRanges.value_or(""),
                                  pdfMedia.value_or(""), &settings, &why)) {
    throw ClientError(why);
  }
}

std::optional<std::string> RequestOptions::UnknownDisableWord(const std::string& disable, bool withSound) {
  std::vector<std::string> words;
  Browser::Option::Disable::Parse(disable, words);
  const std::string known = DisableWords(withSound);
  for (const std::string& word : words) {
    // Both sides are wrapped in commas so that a word matches only a whole entry: "java" looks for
    // ",java," and finds it, while "script" finds nothing inside ",javascript,".
    if (("," + known + ",").find("," + word + ",") == std::string::npos) return word;
  }
  return std::nullopt;
}

std::string RequestOptions::DisableWords(bool withSound) {
  // The host with sound knows exactly one more word, "sound".
  return withSound ? "images,javascript,java,flash,sound" : "images,javascript,java,flash";
}

void RequestOptions::CheckCapture() const {
  Browser::CaptureArea area;
  std::string why;
  // The defaults here (full page, scale 1) are the ones the host uses when these fields are
  // absent, so an unset field is judged as the host would treat it.
  if (!Browser::CaptureArea::Make(viewport.value_or(""), fullPage.value_or(true), clip.value_or(""),
                                  selector.value_or(""), scale.value_or(1), &area, &why)) {
    throw ClientError(why);
  }
}

void RequestOptions::BoundWaits(int timeoutMs) {
  const bool waits = !waitForSelector.value_or("").empty() || !waitFor.value_or("").empty() || networkIdle.value_or(0) > 0;
  // An explicit waitTimeout is left as it is, and nothing changes when no wait is set or the
  // caller's time-out is not positive.
  if (!waits || waitTimeout || timeoutMs <= 0) return;
  // The margin is a fifth of the time-out, capped at 5000 ms: 30000 gives 25000, 10000 gives 8000,
  // and 3 gives 3 because 3/5 is 0.
  waitTimeout = std::max(1, timeoutMs - std::min(timeoutMs / 5, kAnswerMarginMs));
}

Browser::Request::OptionTable RequestOptions::ToTable() const {
  namespace Option = Browser::Option;
  Browser::Request::OptionTable table;
  // An unset field adds no entry, so the host applies its own default for it.
  PutIfSet<Option::Snapshot>(table, snapshot);
  PutIfSet<Option::Coordinate>(table, coordinate);
  PutIfSet<Option::Vorn>(table, vorn);
  PutIfSet<Option::Keep>(table, keep);
  PutIfSet<Option::Delay>(table, delay);
  PutIfSet<Option::Post>(table, post);
  PutIfSet<Option::Script>(table, script);
  PutIfSet<Option::Cookie>(table, cookie);
  PutIfSet<Option::Disable>(table, disable);
  PutIfSet<Option::Auth>(table, auth);
  PutIfSet<Option::Headers>(table, headers);
  PutIfSet<Option::UserAgent>(table, userAgent);
  PutIfSet<Option::WaitForSelector>(table, waitForSelector);
  PutIfSet<Option::WaitFor>(table, waitFor);
  PutIfSet<Option::NetworkIdle>(table, networkIdle);
  PutIfSet<Option::WaitTimeout>(table, waitTimeout);
  PutIfSet<Option::Viewport>(table, viewport);
  PutIfSet<Option::FullPage>(table, fullPage);
  PutIfSet<Option::Clip>(table, clip);
  PutIfSet<Option::Selector>(table, selector);
  PutIfSet<Option::Scale>(table, scale);
  PutIfSet<Option::Block>(table, block);
  PutIfSet<Option::BlockTypes>(table, blockTypes);
  PutIfSet<Option::ReportStatus>(table, reportStatus);
  PutIfSet<Option::ScriptResult>(table, scriptResult);
  PutIfSet<Option::AllowedDomains>(table, allowedDomains);
  PutIfSet<Option::Pdf>(table, pdf);
  PutIfSet<Option::PdfPaper>(table, pdfPaper);
  PutIfSet<Option::PdfLandscape>(table, pdfLandscape);
  PutIfSet<Option::PdfMargins>(table, pdfMargins);
  PutIfSet<Option::PdfBackground>(table, pdfBackground);
  PutIfSet<Option::PdfScale>(table, pdfScale);
  PutIfSet<Option::PdfRanges>(table, pdfRanges);
  PutIfSet<Option::PdfMedia>(table, pdfMedia);
  return table;
}

}  // namespace Client
}  // namespace Kuvo
