// Kuvo::Browser::AnswerDetails: what a page's answer carries beyond the
// protocol's fields when the request asks for it (`report_status`,
// `script_result`): the main document's HTTP status and the JSON value of
// the script's last expression. They travel in the last-modified field,
// after the date and a line feed, as one JSON object with the keys asked
// for ({"status":200,"scriptResult":...}; null where the engine has none).
// A date never holds a line feed, so an answer without details reads as
// before.
#ifndef KUVO_KERNEL_ANSWERDETAILS_H
#define KUVO_KERNEL_ANSWERDETAILS_H

#include <optional>
#include <string>

namespace Kuvo {
namespace Browser {

class AnswerDetails {
 public:
  // The status (0: none known) when `withStatus`, and the script's value as
  // JSON text (nullopt: none) when `withScript`, as the text to append.
  static std::string Encode(bool withStatus, int status, bool withScript, const std::optional<std::string>& json);

  // Splits `field` into the date and the details' JSON object text (empty
  // when there is none).
  static void Split(const std::string& field, std::string* date, std::string* details);
};

}  // namespace Browser
}  // namespace Kuvo

#endif
